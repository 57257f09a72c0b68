// The per-request state of a JSON call: the output settings read from the
// request's "outputFormat", kept until its result is written.
//
// Written only while the request body is read; read afterwards when the
// result is written. The hand-over between the two threads is ordered by the
// command queue, so no lock guards it.
#pragma once

#include "orv/plugins/api/FEvalSerializerContext.hpp"
#include "veltrajson/frontend/OutputSettings.hpp"

namespace orv::plugins::json {

using OutputMode = veltra_json::OutputMode;
using NanInfFormat = veltra_json::NanInfFormat;

class FEvalSerializerContextImpl : public orv::plugins::api::FEvalSerializerContext {
 public:
  OutputMode output_mode = OutputMode::large;
  NanInfFormat nan_inf_format = NanInfFormat::string;
};

}  // namespace orv::plugins::json
