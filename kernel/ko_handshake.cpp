#include "kernel/ko_handshake.h"

#include <algorithm>

#include "kernel/ko_text.h"

size_t ko_handshakeParser::wanted() const {
  if (partial_.size() < 4) return 4 - partial_.size();
  // The length was judged as it came in: within the limit and above zero here.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(partial_.data());
  size_t declared = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
  return 4 + declared - partial_.size();
}

size_t ko_handshakeParser::held() const {
  return partial_.size() + texts_[0].size() + texts_[1].size() + texts_[2].size();
}

ko_handshakeParser::Status ko_handshakeParser::feed(const unsigned char* data, size_t n, size_t* used) {
  *used = 0;
  while (status_ == kNeedMore && *used < n) {
    // Only what the text begun needs: the rest is not ours to keep.
    size_t take = std::min(wanted(), n - *used);
    partial_.append(reinterpret_cast<const char*>(data + *used), take);
    *used += take;
    std::string text;
    size_t took = 0;
    int length = 0;
    switch (ko_parseText(reinterpret_cast<const unsigned char*>(partial_.data()), partial_.size(), &text, kMaxText,
                         &took, &length)) {
      case ko_textOk:
        texts_[count_++] = std::move(text);
        partial_.clear();
        if (count_ == 3) status_ = kTexts;
        break;
      case ko_textNegative:
        refusal_ = "malformed handshake (text length " + std::to_string(length) + ")";
        status_ = kRefused;
        break;
      case ko_textTooLong:
        refusal_ = "handshake text too long (" + std::to_string(length) + " bytes)";
        status_ = kRefused;
        break;
      default:
        break;  // more bytes of this text to come
    }
  }
  if (status_ == kRefused) partial_.clear();
  return status_;
}
