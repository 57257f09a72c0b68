// Writes the request bodies of the load benchmark into a directory:
// small.json and small.pb, a call of "echo" with one scalar in each format.
//
//   kyzor_bench_bodies DIR
#include "BenchBodies.hpp"

#include <fstream>
#include <iostream>
#include <string>

namespace {

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kyzor_bench_bodies DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  if (!write_file(dir + "/small.json", kyzor::bench::small_json_body()) ||
      !write_file(dir + "/small.pb", kyzor::bench::small_protobuf_body())) {
    std::cerr << "kyzor_bench_bodies: cannot write into " << dir << "\n";
    return 1;
  }
  return 0;
}
