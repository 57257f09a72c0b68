/*
 * Numbers requests from one process-wide counter and hands a call's outputs over as a shared list
 * of arrays; outputs in serialized form are refused with an exception.
 */
#include "cmddistributor/FEvalCmdRequest.hpp"

#include <boost/make_shared.hpp>

#include <atomic>

namespace cmddistributor {

boost::shared_ptr<const IIP> IIP::make(StreamID stream) { return boost::make_shared<const IIP>(next_identifier(stream)); }

InvocationIdentifier IIP::next_identifier(StreamID stream) noexcept {
  static std::atomic<std::uint64_t> next_sequence{1};
  // Streams share the counter, so no two draw the same sequence number; relaxed order is enough
  // because only uniqueness matters.
  return {static_cast<std::uint32_t>(stream), next_sequence.fetch_add(1, std::memory_order_relaxed)};
}

HyArrayResult FEvalOutputAdapter<HyArrayResult>::from_outputs(OutputList&& outputs) {
  auto result = boost::make_shared<HyArrayResult::element_type>();
  result->reserve(outputs.size());
  // Space is reserved first, so no reallocation can throw once release() has given up ownership.
  for (auto& output : outputs) result->emplace_back(output.release());
  outputs.clear();
  return result;
}

HyArrayResult FEvalOutputAdapter<HyArrayResult>::from_outputs(const detail::SerializedHyArrays&) {
  throw std::runtime_error(std::string("Cannot create completed event from :") +
                           detail::SerializedHyArrays::type_name);
}

}  // namespace cmddistributor
