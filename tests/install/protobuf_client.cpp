// A protobuf client of the demo host, compiled by example_test.sh from the
// C++ code that protoc generates from the installed .proto files, so that
// what a C++ client does with them is checked against the installed tree.
//
//   protobuf_client request > body   writes the VELTRA_Params of a call with
//                                    one output and one input, the 1x3
//                                    double [1 2.5 -3]
//   protobuf_client answer < body    reads a VELTRA_Result and prints its
//                                    first output, "DOUBLE 1x3: 1 2.5 -3",
//                                    or "error: " and the host's message
#include "orv.in_veltra.VELTRAParams.pb.h"
#include "orv.in_veltra.VELTRAResult.pb.h"

#include <iostream>
#include <string>

using orv::in_veltra::VELTRA_Array;

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode == "request") {
    orv::in_veltra::VELTRA_Params params;
    params.set_nargout(1);
    VELTRA_Array* x = params.add_rhs();
    x->set_type(VELTRA_Array::DOUBLE);
    x->add_dimension(1);
    x->add_dimension(3);
    for (const double v : {1.0, 2.5, -3.0}) x->MutableExtension(VELTRA_Array::kydouble)->add_elements(v);
    return params.SerializeToOstream(&std::cout) ? 0 : 1;
  }
  if (mode == "answer") {
    orv::in_veltra::VELTRA_Result result;
    if (!result.ParseFromIstream(&std::cin)) {
      std::cout << "not a VELTRA_Result\n";
      return 1;
    }
    if (result.has_error()) {
      std::cout << "error: " << result.error().message() << "\n";
      return 0;
    }
    if (result.lhs_size() == 0) {
      std::cout << "no output\n";
      return 1;
    }
    const VELTRA_Array& y = result.lhs(0);
    std::cout << VELTRA_Array::KYType_Name(y.type());
    for (int i = 0; i < y.dimension_size(); ++i) std::cout << (i == 0 ? " " : "x") << y.dimension(i);
    std::cout << ":";
    for (const double v : y.GetExtension(VELTRA_Array::kydouble).elements()) std::cout << " " << v;
    std::cout << "\n";
    return 0;
  }
  std::cerr << "usage: protobuf_client request|answer\n";
  return 2;
}
