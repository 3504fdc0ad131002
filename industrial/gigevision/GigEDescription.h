#pragma once

#include <string>

namespace GigEVision
{
// The GenICam description of the device ("GigEDescription.xml" next to this file), built
// into the program.
const std::string& GetDescriptionResource();
} // namespace GigEVision
