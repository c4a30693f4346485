// TLS for the kernel's streams (OpenSSL): TLS 1.2 at least, 1.3 preferred.
//
// A context holds what every connection of one side shares: the trusted
// CAs, its own certificate and key, and whether the peer must show a
// certificate. A ko_File then runs the TLS handshake over its socket and from
// there on every read and write of the stream goes through TLS, with the
// stream's limits, cancel descriptor, kill box and serving turn as before.
//
//   std::string why;
//   auto ctx = ko_tlsClientContext(options, &why);       // once
//   ko_File* f = ko_File::connectTcp(address, nullptr);
//   if (!f->startTlsClient(ctx, "db1.example.net", &why)) ... // why says what failed
//
// A client checks the server's certificate against the CAs it trusts (the
// system's store unless a CA file is given) and against the name it dialled:
// a DNS name or an IP address, matched against the certificate's subject
// alternative names.
#pragma once

#include <memory>
#include <string>

struct ko_tlsClientOptions {
  std::string caFile;    // PEM; empty: the system's trusted CAs
  std::string certFile;  // a client certificate (PEM chain), with keyFile; empty: none
  std::string keyFile;
};

struct ko_tlsServerOptions {
  std::string certFile;      // PEM chain, the server's own certificate first
  std::string keyFile;       // PEM
  std::string clientCaFile;  // non-empty: every client must show a certificate signed by one of these
};

// What one side's connections share. Opaque; shared by the streams that use it.
class ko_tlsContext;

// Null, with the reason in *why (a file that cannot be read, a key that does
// not match its certificate), when the context cannot be built.
std::shared_ptr<ko_tlsContext> ko_tlsClientContext(ko_tlsClientOptions const& options, std::string* why);
std::shared_ptr<ko_tlsContext> ko_tlsServerContext(ko_tlsServerOptions const& options, std::string* why);

// True when the context requires client certificates.
bool ko_tlsRequiresClientCert(ko_tlsContext const& context);

// The first byte of a TLS connection's first record: a handshake record. A
// peer whose first byte is anything else speaks something other than TLS.
constexpr unsigned char ko_kTlsHandshakeRecord = 0x16;
