// Helpers shared by the zero-copy stream tests: a realistic protobuf
// message to read and write through the streams.
#pragma once

#include <google/protobuf/descriptor.pb.h>

#include <string>

namespace stream_test {

// A serialized message of some size and variety (strings, nested messages,
// numbers), from the runtime's own descriptor messages.
inline std::string sample_message() {
  google::protobuf::FileDescriptorProto file;
  file.set_name("sample.proto");
  file.set_package("sample.package");
  auto* message = file.add_message_type();
  message->set_name("Sample");
  for (int i = 1; i <= 4; ++i) {
    auto* field = message->add_field();
    field->set_name("field_" + std::to_string(i));
    field->set_number(i * 100);
    field->set_type(google::protobuf::FieldDescriptorProto::TYPE_DOUBLE);
  }
  file.mutable_options()->set_java_package("org.sample");
  return file.SerializeAsString();
}

}  // namespace stream_test
