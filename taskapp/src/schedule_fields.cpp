/*
 * Splits a schedule line at colons and reads numeric fields with strtol. For example,
 * "05:08::30:OTB::" loses its trailing colons and gives five fields, the third one empty.
 */
#include "schedule_fields.h"

#include <cstdlib>

namespace kvta {

std::vector<std::string> SplitFields(const std::string& line) {
    std::string body = line;
    // A line made only of colons gives no fields.
    while (!body.empty() && body.back() == ':')
        body.pop_back();
    std::vector<std::string> fields;
    if (body.empty())
        return fields;
    size_t start = 0;
    for (;;) {
        const size_t colon = body.find(':', start);
        fields.push_back(body.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return fields;
}

long ReadNumber(const std::string& field) {
    return std::strtol(field.c_str(), nullptr, 10);
}

}  // namespace kvta
