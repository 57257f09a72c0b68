#include "orv/util/protobuf/io/InterruptibleInputStream.hpp"

namespace orv::util::protobuf::io {

InterruptibleInputStream::~InterruptibleInputStream() = default;

}  // namespace orv::util::protobuf::io
