/*
 * Reduces nanosecond samples to percentiles in milliseconds and builds JSON as plain text. Each
 * add function renders its value at once and appends it to the fields, which toJson joins in the
 * order they were added. A nested object is rendered when it is added, so later changes to it do
 * not show.
 */
#include "driver/summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace halyx::bench {

Percentiles percentilesMillis(std::vector<int64_t> nanos) {
    Percentiles result;
    result.count = nanos.size();
    // Must come first, as the code below needs at least one sample.
    if (nanos.empty()) {
        return result;
    }
    std::sort(nanos.begin(), nanos.end());
    auto at = [&](double q) {
        // Nearest rank, without interpolation: of 10 samples p50 is index 4 and p99 is index 9,
        // the largest.
        size_t index = static_cast<size_t>(std::ceil(q * static_cast<double>(nanos.size()))) - 1;
        return static_cast<double>(nanos[std::min(index, nanos.size() - 1)]) / 1e6;
    };
    result.p50 = at(0.50);
    result.p99 = at(0.99);
    result.max = static_cast<double>(nanos.back()) / 1e6;
    return result;
}

void addNumber(JsonObject& object, const std::string& key, double value) {
    char text[64];
    // JSON has no way to write NaN or infinity.
    if (!std::isfinite(value)) {
        snprintf(text, sizeof text, "null");
    } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
        // Keeps whole numbers exact: 1234567 would become 1.23457e+06 below.
        snprintf(text, sizeof text, "%.0f", value);
    } else {
        snprintf(text, sizeof text, "%.6g", value);
    }
    object.fields.emplace_back(key, text);
}

void addText(JsonObject& object, const std::string& key, const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The unsigned comparison lets UTF-8 bytes, negative where char is signed, pass
            // unchanged.
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    object.fields.emplace_back(key, quoted);
}

void addObject(JsonObject& object, const std::string& key, const JsonObject& value) {
    object.fields.emplace_back(key, toJson(value));
}

void addPercentiles(JsonObject& object, const std::string& key, const Percentiles& value) {
    JsonObject inner;
    addNumber(inner, "p50_ms", value.p50);
    addNumber(inner, "p99_ms", value.p99);
    addNumber(inner, "max_ms", value.max);
    addNumber(inner, "samples", static_cast<double>(value.count));
    addObject(object, key, inner);
}

std::string toJson(const JsonObject& object) {
    std::string text = "{";
    for (size_t i = 0; i < object.fields.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        // Keys are written unescaped, so they must hold no quotes, backslashes or control
        // characters.
        text += "\"" + object.fields[i].first + "\": " + object.fields[i].second;
    }
    return text + "}";
}

}  // namespace halyx::bench
