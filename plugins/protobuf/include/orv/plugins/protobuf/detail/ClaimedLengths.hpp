#pragma once

// The check of a protobuf body's claimed lengths before it is parsed: the
// runtime's parser checks a nested message's length only when the message
// ends, and reserves memory for a string by the length it claims, so claims
// larger than the body must not reach it.
//
// Thread safety: any thread.

#include <cstdint>
#include <limits>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/container/small_vector.hpp>
#include <google/protobuf/descriptor.h>

#include "orv/util/protobuf/io/BuffersZeroCopyInputStream.hpp"

namespace orv::plugins::protobuf::detail {

// The runs of a body; a small body's few need no storage of their own.
using Runs = boost::container::small_vector<boost::asio::const_buffer, 4>;
using RunsInputStream = orv::util::protobuf::io::BuffersZeroCopyInputStream<Runs>;

// The largest body the runtime reads (its total-bytes limit).
constexpr std::int64_t total_bytes_limit = std::numeric_limits<int>::max();

// Whether every length in `runs` (`total` bytes) fits in what encloses it,
// read as a message of `type` (null: unknown content); when not, `problem`
// says where. A claim past its enclosure and anything the parser refuses as
// well (bad tags and wire types, truncated values, nesting past 100) give
// false; true does not mean that the message parses.
bool body_lengths_fit(const Runs& runs, std::int64_t total, const google::protobuf::Descriptor* type,
                      std::string& problem);

}  // namespace orv::plugins::protobuf::detail
