#include "detail/default_serializers.hpp"

namespace orv::in_veltra::detail {

SerializerMap default_serializers() {
  SerializerMap serializers(10);
  // "application/json" and "application/x-google-protobuf" join here, in
  // that order, once their serializers are part of the library.
  return serializers;
}

}  // namespace orv::in_veltra::detail
