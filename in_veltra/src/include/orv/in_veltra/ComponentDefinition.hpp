// What a component offers: the host functions that clients may call through
// it, and the working directory and search path under which the host runs
// them. The host fills one in and hands it to Server::add_component or
// ComponentEntry::update.
//
// A plain value: copy it freely; one object is used by one thread at a time.
#pragma once

#include "orv/in_veltra/Export.hpp"

#include <boost/optional/optional.hpp>

#include <string>
#include <vector>

namespace orv::in_veltra {

struct KYZOR_EXPORT ComponentDefinition {
  ComponentDefinition();
  ComponentDefinition(const ComponentDefinition& other);
  ComponentDefinition(ComponentDefinition&& other) noexcept;
  ComponentDefinition& operator=(const ComponentDefinition& other);
  ComponentDefinition& operator=(ComponentDefinition&& other) noexcept;
  ~ComponentDefinition();

  // Names of the host functions that may be called, compared exactly.
  std::vector<std::string> functions;
  // The directory the host changes to for a call; absent means none.
  boost::optional<std::string> working_directory;
  // The host search path for a call, in order; absent means none.
  boost::optional<std::vector<std::string>> path;
};

}  // namespace orv::in_veltra
