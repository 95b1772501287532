// Figures out of samples, and the JSON the driver prints.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halyx::bench {

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    size_t count = 0;
};

// Of samples in nanoseconds, in milliseconds.
Percentiles percentilesMillis(std::vector<int64_t> nanos);

// A flat JSON object built field by field; values are already JSON text.
struct JsonObject {
    std::vector<std::pair<std::string, std::string>> fields;
};

void addNumber(JsonObject& object, const std::string& key, double value);
void addText(JsonObject& object, const std::string& key, const std::string& value);
void addObject(JsonObject& object, const std::string& key, const JsonObject& value);
void addPercentiles(JsonObject& object, const std::string& key, const Percentiles& value);
std::string toJson(const JsonObject& object);

}  // namespace halyx::bench
