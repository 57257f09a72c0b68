/*
 * Defines the default construction, copying, moving and destruction of ComponentDefinition out of
 * line, so code that includes the header links to these definitions instead of generating its own;
 * each works member by member.
 */
#include "orv/in_veltra/ComponentDefinition.hpp"

namespace orv::in_veltra {

ComponentDefinition::ComponentDefinition() = default;
ComponentDefinition::ComponentDefinition(const ComponentDefinition& other) = default;
ComponentDefinition::ComponentDefinition(ComponentDefinition&& other) noexcept = default;
ComponentDefinition& ComponentDefinition::operator=(const ComponentDefinition& other) = default;
ComponentDefinition& ComponentDefinition::operator=(ComponentDefinition&& other) noexcept = default;
ComponentDefinition::~ComponentDefinition() = default;

}  // namespace orv::in_veltra
