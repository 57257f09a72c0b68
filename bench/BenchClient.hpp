// What the end-to-end benchmarks need of a server running in another
// process: one keep-alive HTTP/1.1 client connection over loopback, and that
// process's resident memory from /proc. Header-only.
#pragma once

#include "ProcessMemory.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kyzor::bench {

// One keep-alive HTTP/1.1 client connection that posts a body and reads the
// answer into a buffer it reuses, so that the client's own cost is a read
// and a write of the bytes.
class Client {
 public:
  struct Answer {
    unsigned status = 0;
    std::size_t size = 0;  // of the body, which answer() shows
  };

  explicit Client(unsigned short port) : socket_(io_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }

  // Posts `body` to `target` and reads the whole answer, whatever its status.
  Answer exchange(const std::string& target, const char* content_type, const std::string& body) {
    namespace asio = boost::asio;
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
    asio::write(socket_, request);

    // Head: read until its end; what follows it is the start of the body.
    std::size_t have = 0;
    std::size_t head_end = std::string::npos;
    head_.resize(16 * 1024);
    while (head_end == std::string::npos) {
      if (have == head_.size()) throw std::runtime_error("answer head too long");
      have += socket_.read_some(asio::buffer(head_.data() + have, head_.size() - have));
      head_end = std::string_view(head_.data(), have).find("\r\n\r\n");
    }
    const std::string_view answer_head(head_.data(), head_end);
    if (answer_head.substr(0, 9) != "HTTP/1.1 ") throw std::runtime_error("answer is not HTTP/1.1");
    Answer answer;
    answer.status = static_cast<unsigned>(std::strtoul(answer_head.data() + 9, nullptr, 10));
    answer.size = content_length(answer_head);
    const std::size_t early = have - (head_end + 4);
    if (answer_.size() < answer.size) answer_.resize(answer.size);
    std::memcpy(answer_.data(), head_.data() + head_end + 4, std::min(early, answer.size));
    if (answer.size > early) asio::read(socket_, asio::buffer(answer_.data() + early, answer.size - early));
    return answer;
  }

  // Posts `body` to `target`; returns the answer's body size. Throws when
  // the answer is not 200.
  std::size_t post(const std::string& target, const char* content_type, const std::string& body) {
    const Answer answer = exchange(target, content_type, body);
    if (answer.status != 200) {
      throw std::runtime_error("answer " + std::to_string(answer.status) + ": " +
                               std::string(this->answer(std::min<std::size_t>(answer.size, 200))));
    }
    return answer.size;
  }

  std::string_view answer(std::size_t size) const { return std::string_view(answer_.data(), size); }

 private:
  static std::size_t content_length(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) throw std::runtime_error("answer without Content-Length");
    return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::vector<char> head_;
  std::vector<char> answer_;
};

}  // namespace kyzor::bench
