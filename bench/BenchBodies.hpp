// Request bodies of the end-to-end benchmarks: calls with one input, as
// JSON text and as serialized VELTRA_Params. Header-only; each
// function builds a new body and returns it by value.
#pragma once

#include "orv.in_veltra.VELTRAArray.pb.h"
#include "orv.in_veltra.VELTRAParams.pb.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kyzor::bench {

inline constexpr const char* json_content_type = "application/json";
inline constexpr const char* protobuf_content_type = "application/x-google-protobuf";

// {"nargout":1,"rhs":[1]}
inline std::string small_json_body() { return R"({"nargout":1,"rhs":[1]})"; }

// The same call as protobuf: nargout 1, one 1x1 double holding 1.
inline std::string small_protobuf_body() {
  orv::in_veltra::VELTRA_Params params;
  params.set_nargout(1);
  orv::in_veltra::VELTRA_Array* a = params.add_rhs();
  a->set_type(orv::in_veltra::VELTRA_Array::DOUBLE);
  a->add_dimension(1);
  a->add_dimension(1);
  a->MutableExtension(orv::in_veltra::VELTRA_Array::kydouble)->add_elements(1.0);
  return params.SerializeAsString();
}

// Reproducible doubles in [0, 1): full-precision texts of 17 or so digits.
inline std::vector<double> random_doubles(std::size_t count) {
  std::mt19937_64 generator(20240613);
  std::uniform_real_distribution<double> distribution(0.0, 1.0);
  std::vector<double> values(count);
  for (double& v : values) v = distribution(generator);
  return values;
}

// A call of echo with one rows x columns double matrix of random values, in
// the large JSON form, written by RapidJSON (shortest exact texts).
inline std::string large_json_body(std::size_t rows, std::size_t columns) {
  const std::vector<double> values = random_doubles(rows * columns);
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  writer.StartObject();
  writer.Key("nargout");
  writer.Int(1);
  writer.Key("rhs");
  writer.StartArray();
  writer.StartObject();
  writer.Key("kydata");
  writer.StartArray();
  for (double v : values) writer.Double(v);
  writer.EndArray();
  writer.Key("kysize");
  writer.StartArray();
  writer.Uint64(rows);
  writer.Uint64(columns);
  writer.EndArray();
  writer.Key("kytype");
  writer.String("double");
  writer.EndObject();
  writer.EndArray();
  writer.EndObject();
  return std::string(text.GetString(), text.GetSize());
}

// A call of echo with one column of `count` random doubles, as protobuf.
inline std::string large_protobuf_body(std::size_t count) {
  orv::in_veltra::VELTRA_Params params;
  params.set_nargout(1);
  orv::in_veltra::VELTRA_Array* a = params.add_rhs();
  a->set_type(orv::in_veltra::VELTRA_Array::DOUBLE);
  a->add_dimension(count);
  a->add_dimension(1);
  auto* elements = a->MutableExtension(orv::in_veltra::VELTRA_Array::kydouble)->mutable_elements();
  const std::vector<double> values = random_doubles(count);
  elements->Reserve(static_cast<int>(count));
  for (double v : values) elements->AddAlreadyReserved(v);
  return params.SerializeAsString();
}

// A call with one plain JSON object of `fields` members "f0", "f1", ...
// each holding 1: a 1x1 struct with that many fields.
inline std::string struct_json_body(std::size_t fields) {
  std::string body = "{\"nargout\":1,\"rhs\":[{";
  for (std::size_t i = 0; i < fields; ++i) {
    if (i > 0) body += ',';
    body += "\"f" + std::to_string(i) + "\":1";
  }
  return body + "}]}";
}

// A call with one 1xN cell in the large JSON form whose elements are all 1.
inline std::string cell_json_body(std::size_t elements) {
  std::string body = "{\"nargout\":1,\"rhs\":[{\"kytype\":\"cell\",\"kysize\":[1," +
                     std::to_string(elements) + "],\"kydata\":[";
  for (std::size_t i = 0; i < elements; ++i) body += i > 0 ? ",1" : "1";
  return body + "]}]}";
}

// The protobuf forms of the two above: a 1x1 struct of `fields` fields, and
// a 1xN cell, each element a 1x1 double holding 1.
inline std::string struct_protobuf_body(std::size_t fields) {
  orv::in_veltra::VELTRA_Params params;
  params.set_nargout(1);
  orv::in_veltra::VELTRA_Array* a = params.add_rhs();
  a->set_type(orv::in_veltra::VELTRA_Array::STRUCT);
  a->add_dimension(1);
  a->add_dimension(1);
  auto* payload = a->MutableExtension(orv::in_veltra::VELTRA_Array::struct_);
  for (std::size_t i = 0; i < fields; ++i) {
    std::string name(1, 'f');  // not "f" + ...: g++ 12 warns wrongly on it at -O2
    name += std::to_string(i);
    payload->add_field_names(name);
    orv::in_veltra::VELTRA_Array* e = payload->add_elements();
    e->set_type(orv::in_veltra::VELTRA_Array::DOUBLE);
    e->MutableExtension(orv::in_veltra::VELTRA_Array::kydouble)->add_elements(1.0);
  }
  return params.SerializeAsString();
}

inline std::string cell_protobuf_body(std::size_t elements) {
  orv::in_veltra::VELTRA_Params params;
  params.set_nargout(1);
  orv::in_veltra::VELTRA_Array* a = params.add_rhs();
  a->set_type(orv::in_veltra::VELTRA_Array::CELL);
  a->add_dimension(1);
  a->add_dimension(elements);
  auto* payload = a->MutableExtension(orv::in_veltra::VELTRA_Array::cell);
  for (std::size_t i = 0; i < elements; ++i) {
    orv::in_veltra::VELTRA_Array* e = payload->add_elements();
    e->set_type(orv::in_veltra::VELTRA_Array::DOUBLE);
    e->MutableExtension(orv::in_veltra::VELTRA_Array::kydouble)->add_elements(1.0);
  }
  return params.SerializeAsString();
}

}  // namespace kyzor::bench
