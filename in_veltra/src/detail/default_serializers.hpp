// The serializers a request broker offers, by content type, and the set
// that a server's brokers use unless a test gives another.
#pragma once

#include "orv/plugins/api/FEvalSerializer.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <string>
#include <unordered_map>

namespace orv::in_veltra::detail {

// Content type (compared whole, case included) to the serializer that reads
// and writes it.
using SerializerMap = std::unordered_map<std::string, boost::shared_ptr<orv::plugins::api::FEvalSerializer>>;

// A fresh map of the message formats built into the library. Content types
// without a serializer are refused with unknown_error.
// Throws std::bad_alloc.
SerializerMap default_serializers();

}  // namespace orv::in_veltra::detail
