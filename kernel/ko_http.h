// A tiny HTTP/1.1 server for one read-only text page (a metrics page), on a
// listener and a thread of its own, apart from the server loop.
//
//   ko_httpPage* page = ko_httpPage::start("127.0.0.1:9300", "/metrics",
//       "text/plain; version=0.0.4; charset=utf-8", [] { return text(); }, &why);
//
// It binds only the address given. GET of the path answers 200 with the body
// the function gives at that moment; another path 404, another method 405, a
// malformed request 400. A request head longer than kMaxHeadBytes is answered
// 431 unread; a peer that has not sent its head, or not taken the answer,
// within kPeerLimitUs is dropped. One request per connection (the answer says
// "Connection: close"). Peers are served independently, on the page's one
// thread: none that is slow or silent holds up another. At most kMaxPeers are
// held at once; a connection beyond them is closed at once, unanswered.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kernel/ku_str.h"

class ko_tlsContext;

class ko_httpPage {
 public:
  static constexpr size_t kMaxHeadBytes = 8192;
  static constexpr long kPeerLimitUs = 5L * 1000 * 1000;
  static constexpr size_t kMaxPeers = 32;

  // Null, with the reason in *reason when given, when the address cannot be
  // bound or the thread cannot start. Port 0 picks a free port.
  // With a bearer token, only a request that carries it
  // ("Authorization: Bearer TOKEN") gets the page; any other GET of the path
  // is answered 401 with "WWW-Authenticate: Bearer". With a TLS context (a
  // server's, kernel/ko_tls.h) every peer speaks TLS (https); one that speaks
  // plain HTTP is answered 400 in plain text, saying so.
  static ko_httpPage* start(ku_str const& address, std::string path, std::string contentType,
                            std::function<std::string()> body, ku_str* reason, std::string bearerToken = "",
                            std::shared_ptr<ko_tlsContext> tls = nullptr);
  // Stops serving (a request being answered is cut short) and joins the thread.
  ~ko_httpPage();
  ko_httpPage(const ko_httpPage&) = delete;
  ko_httpPage& operator=(const ko_httpPage&) = delete;

  // The bearer token for the requests read from now on (a reload of the
  // token's file); empty asks for none.
  void setBearerToken(std::string bearerToken);

  int port() const;
  // Where it is bound: "0.0.0.0:9300", "[::]:9300", "127.0.0.1:41783".
  ku_str address() const;

  struct State;

 private:
  explicit ko_httpPage(State* state) : state_(state) {}
  State* state_;
};
