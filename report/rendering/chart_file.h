/// Chart file: where `-svg` may put the chart (replace_file() of file.h puts it there). The chart
/// replaces only a chart: never a log being read, another kind of file, or a symbolic link.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "file.h"

namespace udprtt::report {

/// Whether the chart may be written as `name`, given the identities of the logs being read: the
/// name must lead nowhere yet, or to a regular file that begins as an SVG document does and is
/// none of the logs. Reads at most the head of a regular file; never waits on a pipe or device.
/// `option` names the option in the message.
Expected<void> check_chart_name(const std::string& name, const std::vector<FileIdentity>& inputs,
                                std::string_view option = "-svg");

}  // namespace udprtt::report
