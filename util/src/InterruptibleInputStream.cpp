/*
 * Gives the stream base a defaulted destructor and a release() that does nothing.
 */
#include "orv/util/protobuf/io/InterruptibleInputStream.hpp"

namespace orv::util::protobuf::io {

InterruptibleInputStream::~InterruptibleInputStream() = default;

void InterruptibleInputStream::release(const void*, std::size_t) noexcept {}

}  // namespace orv::util::protobuf::io
