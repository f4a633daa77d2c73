#include "ProcessStat.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvello::bench {

double processCpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // The name may hold spaces and parentheses: the fields start after its last ')'.
    const auto afterName = text.rfind(')');
    if (afterName == std::string::npos || afterName + 2 >= text.size()) {
        return 0;
    }
    std::istringstream fields(text.substr(afterName + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) {
        values.push_back(field);
    }
    // utime and stime are fields 14 and 15; the first after the name is field 3.
    if (values.size() < 13) {
        return 0;
    }
    return double(std::stoull(values[11]) + std::stoull(values[12])) / double(sysconf(_SC_CLK_TCK));
}

} // namespace orvello::bench
