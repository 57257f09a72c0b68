/*
 * Breaks the error answer for a code and reason into status, code, message, reason text and body
 * size, by building the body and cutting it up.
 */
#include "orv/master/request_broker/ExchangeRecord.hpp"

#include "detail/HttpRules.hpp"

namespace orv::master::request_broker {

ErrorAnswerFacts error_answer_facts(const boost::system::error_code& ec, std::string_view reason) {
  const detail::ErrorAnswer answer = detail::answer_for(ec);
  ErrorAnswerFacts facts;
  facts.status = answer.status;
  const std::string_view first_line = answer.body;
  const std::size_t colon = first_line.find(": ");
  // Without ": " colon is npos and the whole line becomes the code; "service_busy: full" gives
  // "service_busy" and "full".
  facts.code = first_line.substr(0, colon);
  if (colon != std::string_view::npos) facts.message = first_line.substr(colon + 2);
  const std::string body = detail::error_body(first_line, reason);
  // Relies on error_body putting first_line and one more character before the reason; substr
  // throws std::out_of_range on a shorter body.
  facts.reason = body.substr(first_line.size() + 1);
  facts.body_bytes = body.size();
  return facts;
}

}  // namespace orv::master::request_broker
