/*
 * Supplies the stream base whose interrupted() answers false, with its defaulted destructor.
 */
#include "orv/util/protobuf/io/UninterruptedInputStream.hpp"

namespace orv::util::protobuf::io {

UninterruptedInputStream::~UninterruptedInputStream() = default;

bool UninterruptedInputStream::interrupted() const { return false; }

}  // namespace orv::util::protobuf::io
