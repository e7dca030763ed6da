// UA-TCP: the connection under a secure channel. Hello/Acknowledge negotiate buffer and
// message sizes; after that the connection carries message chunks ("OPN", "MSG", "CLO")
// whose 8-byte header names the type, the chunk kind (F final, C continued, A abort) and
// the size. An "ERR" message from the server ends the connection with its status.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/status.h"
#include "ua/status_code.h"

namespace varnu::ua {

// The byte stream under UA-TCP; a seam so faults can be injected in tests.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status WriteAll(std::string_view bytes) = 0;
  // Reads exactly n bytes or fails ("eof" when the peer closed the connection).
  virtual Status ReadExactly(size_t n, std::string& out) = 0;
  // How long a read may wait for data; zero waits for ever.
  virtual void SetReadTimeout(std::chrono::milliseconds timeout) = 0;
  // Ends the connection in both directions; a read or write blocked in another thread
  // returns with an error. Safe to call from any thread.
  virtual void Shutdown() = 0;
  virtual void Close() = 0;
};

// A TCP connection to host:port, with a limit for connecting and for each read.
Result<std::unique_ptr<Stream>> ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

struct EndpointAddress {
  std::string host;
  uint16_t port = 4840;
};
// "opc.tcp://host[:port][/path]"
Result<EndpointAddress> ParseEndpointUrl(const std::string& url);

struct TransportLimits {
  uint32_t receive_buffer_size = 65535;  // our chunk size limit in each direction
  uint32_t send_buffer_size = 65535;
  uint32_t max_message_size = 16u << 20;
  uint32_t max_chunk_count = 0;          // 0: no limit of the chunk count, only of the size
};

struct Chunk {
  std::string type;  // "OPN", "MSG", "CLO"
  char kind = 'F';   // 'F', 'C' or 'A'
  std::string body;  // everything after the 8-byte header
};

class Transport {
 public:
  explicit Transport(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  // Sends Hello and waits for Acknowledge; the negotiated sizes are then in limits().
  Status Hello(const std::string& endpoint_url, const TransportLimits& wanted);
  Status SendChunk(std::string_view type, char kind, std::string_view body);
  // A chunk built whole, its 8-byte header included (as a sealed chunk is).
  Status SendRaw(std::string_view chunk) { return stream_->WriteAll(chunk); }
  Result<Chunk> ReadChunk();
  void SetReadTimeout(std::chrono::milliseconds timeout) { stream_->SetReadTimeout(timeout); }
  void Shutdown() { stream_->Shutdown(); }
  void Close() { stream_->Close(); }

  // Negotiated: what we may send per chunk, and what the server accepts per message.
  const TransportLimits& limits() const { return limits_; }

 private:
  std::unique_ptr<Stream> stream_;
  TransportLimits limits_;
};

}  // namespace varnu::ua
