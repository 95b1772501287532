#include "startup/option_values.hpp"

#include <cinttypes>

#include "common/host_port.hpp"
#include "common/text_format.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "startup/csv_record.hpp"
#include "startup/number_text.hpp"

namespace halyx {

Error prefixedError(std::string_view text) {
    return makeError(std::string(errorPrefix()) + std::string(text));
}

namespace {

Error prefixedWrap(const std::string& context, const Error& cause) {
    return wrapError(std::string(errorPrefix()) + context, cause);
}

// A decimal integer with an optional sign, as a level number is written.
Result<int> parseSignedDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    Result<uint64_t> magnitude = parseUnsignedInBase(text, 10, 31);
    if (!magnitude) {
        return magnitude.error();
    }
    int value = static_cast<int>(*magnitude);
    return negative ? -value : value;
}

}  // namespace

Status switchValue::Set(std::string_view text) {
    Result<bool> value = parseSwitchText(text);
    if (!value) {
        return value.error();
    }
    *on = *value;
    return Status();
}

std::string switchValue::String() const {
    return *on ? "true" : "false";
}

Status textValue::Set(std::string_view value) {
    text->assign(value);
    return Status();
}

Status textListValue::Set(std::string_view value) {
    Result<std::vector<std::string>> fields = splitCsvRecord(value);
    if (!fields) {
        return fields.error();
    }
    if (!replaced) {
        list->clear();
        replaced = true;
    }
    list->insert(list->end(), fields->begin(), fields->end());
    return Status();
}

std::string textListValue::String() const {
    std::string out = "[";
    for (size_t i = 0; i < list->size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += (*list)[i];
    }
    out += ']';
    return out;
}

Status unsignedValue::Set(std::string_view text) {
    Result<uint64_t> value = parseUnsignedWithPrefix(text);
    if (!value) {
        return value.error();
    }
    *number = *value;
    return Status();
}

std::string unsignedValue::String() const {
    return strFormat("%" PRIu64, *number);
}

Status floatValue::Set(std::string_view text) {
    Result<double> value = parseDecimalFloat(text);
    if (!value) {
        return value.error();
    }
    *number = *value;
    return Status();
}

std::string floatValue::String() const {
    return strFormat("%g", *number);
}

Status octalPermValue::Set(std::string_view text) {
    Result<uint64_t> value = parseUnsignedInBase(text, 8, 32);
    if (!value) {
        return prefixedWrap("invalid octal permission value", value.error());
    }
    *bits = static_cast<uint32_t>(*value);
    return Status();
}

std::string octalPermValue::String() const {
    return strFormat("%o", *bits);
}

Status rsaBitsValue::Set(std::string_view text) {
    Result<uint64_t> value = parseUnsignedInBase(text, 10, 32);
    if (!value) {
        return prefixedWrap("invalid RSA bits value", value.error());
    }
    if (*value < 1024 || *value > 4096) {
        return prefixedError("RSA key size must be between 1024 and 4096");
    }
    *bits = static_cast<uint32_t>(*value);
    return Status();
}

std::string rsaBitsValue::String() const {
    return strFormat("%u", *bits);
}

Status ecdsaBitsValue::Set(std::string_view text) {
    Result<uint64_t> value = parseUnsignedInBase(text, 10, 32);
    if (!value) {
        return prefixedWrap("invalid ECDSA bits value", value.error());
    }
    if (*value != 256 && *value != 384 && *value != 521) {
        return prefixedError("ECDSA key size must be 256, 384, or 521");
    }
    *bits = static_cast<uint32_t>(*value);
    return Status();
}

std::string ecdsaBitsValue::String() const {
    return strFormat("%u", *bits);
}

Status altHostFlag::Set(std::string_view value) {
    size_t at = value.find('@');
    if (at == std::string_view::npos) {
        return prefixedError("invalid alt-host format: " + std::string(value) +
                             ", expected sshuser@host:port");
    }
    std::string user(value.substr(0, at));
    std::string target(value.substr(at + 1));
    if (altHosts->count(user) != 0) {
        return prefixedError("duplicate alt-host entry for sshuser: " + user);
    }
    if (!isUnixSocket(target)) {
        Result<HostPort> split = splitHostPort(target);
        if (!split) {
            return prefixedWrap("invalid host:port in alt-host '" + std::string(value) + "'",
                                split.error());
        }
    }
    (*altHosts)[user] = target;
    return Status();
}

Result<int> dbLogLevelFromText(std::string_view text) {
    std::string lowered = lowerAscii(text);
    for (const auto& [name, level] : logLevelMap) {
        if (lowered == name) {
            return level;
        }
    }
    Result<int> number = parseSignedDecimal(lowered);
    if (number && *number >= 0 && *number <= 6) {
        return *number;
    }
    return makeError("invalid database log level \"" + lowered +
                     "\"; specify 0 through 6, or, \"none\", \"panic\", \"fatal\", \"error\", "
                     "\"warning\", \"info\", or \"debug\"");
}

Status SetDbLogLevel(std::string_view text) {
    Result<int> level = dbLogLevelFromText(text);
    if (!level) {
        return level.error();
    }
    currentDbLogLevel = *level;
    return Status();
}

}  // namespace halyx
