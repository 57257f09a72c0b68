/*
 * Builds the table that pairs the JSON and protobuf content types with their serializers, creating
 * new serializer objects on each call.
 */
#include "detail/default_serializers.hpp"

#include "orv/plugins/json/FEvalSerializerImpl.hpp"
#include "orv/plugins/protobuf/FEvalSerializerImpl.hpp"

#include <boost/smart_ptr/make_shared.hpp>

namespace orv::in_veltra::detail {

SerializerMap default_serializers() {
  // The 10 is a minimum bucket count; the map still starts empty.
  SerializerMap serializers(10);
  serializers.emplace("application/json", boost::make_shared<orv::plugins::json::FEvalSerializerImpl>());
  serializers.emplace(
      "application/x-google-protobuf",
      boost::make_shared<orv::plugins::protobuf::FEvalSerializerImpl<orv::plugins::protobuf::VeltraMessages>>());
  return serializers;
}

}  // namespace orv::in_veltra::detail
