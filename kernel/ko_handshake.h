// The server's reader of the handshake: three counted texts (service name,
// function name, function version), fed as the bytes arrive so that a
// connection in its handshake holds no thread while it waits for them.
//
// What it keeps is bounded by the handshake itself: the text it is in the
// middle of (at most 4 + kMaxText bytes) and the texts before it, so never
// more than 3 x (4 + kMaxText) bytes, whatever the peer declares or sends.
#pragma once

#include <cstddef>
#include <string>

class ko_handshakeParser {
 public:
  // A handshake text longer than this is refused before anything is kept of it.
  static constexpr int kMaxText = 4096;
  static constexpr size_t kMaxHeld = 3 * (4 + static_cast<size_t>(kMaxText));

  enum Status {
    kNeedMore,  // every byte was taken; the handshake is not whole yet
    kTexts,     // the three texts are in text(0..2)
    kRefused,   // an absurd length: refusal() says why, in the words the peer is sent
  };

  // Takes bytes from data[0..n) up to the end of the handshake: *used is how
  // many it took (all of them unless the handshake ended within them; the
  // rest belongs to what follows the handshake). After kTexts or kRefused it
  // takes nothing more.
  Status feed(const unsigned char* data, size_t n, size_t* used);

  Status status() const { return status_; }
  std::string const& text(int i) const { return texts_[i]; }
  std::string const& refusal() const { return refusal_; }
  // Bytes kept now (the texts read and the one begun).
  size_t held() const;

 private:
  // Bytes the text begun still needs before it can be judged again.
  size_t wanted() const;

  Status status_ = kNeedMore;
  int count_ = 0;        // texts read whole
  std::string partial_;  // the text begun: its length, then what came of its bytes
  std::string texts_[3];
  std::string refusal_;
};
