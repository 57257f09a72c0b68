// How the host command queue asks one of this library's requests for the
// arguments of its call of "zorExecuteInVeltra": the queue's input adapter
// traits, specialised for the request's shared state.
//
// The queue calls get_arguments once per call, on the host thread, while
// it holds the host runtime's global lock. It reads the request body
// through the request's serializer, builds the argument list (the call
// settings struct, then a copy of each input), stores the serializer's
// context in the request and announces the request-start event. What the
// serializer notes while reading goes to standard error; when the body was
// read, the notes also become a warning log record of the request. The
// queue's list of its calls names each request by its number, component
// and function (FEvalCallLabel).
#pragma once

#include "cmddistributor/FEvalCmdRequest.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <vector>

class hyArray;

namespace orv::in_veltra {
struct FEvalInfo;
}

namespace cmddistributor {

template <>
struct FEvalInputAdapter<boost::shared_ptr<orv::in_veltra::FEvalInfo>> {
  // The arguments of the request's call, in order: a 1x1 struct with the
  // fields "functionName" (text), "numberOfOutputs" (double),
  // "workingDirectory" (text, or a 0x0 double for none) and "veltraPath"
  // (1xN cell of texts, or a 0x0 double for none); then a copy of each
  // input that shares its data (arrays that borrow the body are copied
  // whole). The caller owns the arrays.
  // Throws: what the serializer's reading throws (reading failures as
  // cmddistributor::RuntimeException with their code); std::bad_alloc;
  // for an output count of 2^32 or more, Boost's positive_overflow, carried
  // as a std::runtime_error of its text; std::runtime_error when the
  // serializer never delivered the inputs. A std::exception other than a
  // std::logic_error, std::runtime_error or std::bad_alloc leaves as a
  // std::runtime_error of its text with the information attached to it,
  // so that the queue's capture keeps what it says. Nothing is left
  // allocated then.
  static ArgumentList get_arguments(boost::shared_ptr<orv::in_veltra::FEvalInfo>& info);
};

template <>
struct FEvalCallLabel<boost::shared_ptr<orv::in_veltra::FEvalInfo>> {
  // The request's number and "component/function".
  // Throws: std::bad_alloc.
  static CallLabel label(const boost::shared_ptr<orv::in_veltra::FEvalInfo>& info);
};

}  // namespace cmddistributor
