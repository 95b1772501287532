#include "discovery/mdns_service.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/text_format.hpp"

namespace halyx {

namespace {

constexpr size_t maxLabelBytes = 63;
constexpr size_t maxNameBytes = 255;
constexpr size_t maxTxtStringBytes = 255;

// Checks a dotted name label by label; a final dot ends the name.
Status checkDottedName(std::string_view what, std::string_view name) {
    if (name.size() > maxNameBytes) {
        return makeError(strFormat("%.*s %s is longer than %zu bytes",
                                   static_cast<int>(what.size()), what.data(),
                                   quoteText(name).c_str(), maxNameBytes));
    }
    std::string_view rest = name;
    if (!rest.empty() && rest.back() == '.') {
        rest.remove_suffix(1);
    }
    for (;;) {
        size_t dot = rest.find('.');
        std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > maxLabelBytes) {
            return makeError(strFormat("%.*s %s has a label that is empty or longer than %zu bytes",
                                       static_cast<int>(what.size()), what.data(),
                                       quoteText(name).c_str(), maxLabelBytes));
        }
        if (dot == std::string_view::npos) {
            return {};
        }
        rest.remove_prefix(dot + 1);
    }
}

Status checkInstance(const std::string& instance) {
    if (instance.empty() || instance.size() > maxLabelBytes) {
        return makeError(strFormat("instance name %s must have 1 to %zu bytes",
                                   quoteText(instance).c_str(), maxLabelBytes));
    }
    // The responder writes names label by label at their dots and has no escape
    // for a dot inside a label.
    if (instance.find('.') != std::string::npos) {
        return makeError(strFormat("instance name %s contains a dot, which cannot be published",
                                   quoteText(instance).c_str()));
    }
    if (instance.find('\0') != std::string::npos) {
        return makeError(
            strFormat("instance name %s contains a NUL byte", quoteText(instance).c_str()));
    }
    return {};
}

Status checkTxt(const std::vector<std::string>& txt) {
    for (const std::string& entry : txt) {
        if (entry.size() > maxTxtStringBytes) {
            return makeError(strFormat("TXT string %s is longer than %zu bytes",
                                       quoteText(entry).c_str(), maxTxtStringBytes));
        }
    }
    return {};
}

}  // namespace

std::string serviceTypeName(const MdnsService& service) {
    return service.serviceType + "." + service.domain;
}

std::string serviceInstanceName(const MdnsService& service) {
    return service.instance + "." + serviceTypeName(service);
}

Result<std::string> readMachineHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name) != 0) {
        return errnoError("gethostname", errno);
    }
    name[HOST_NAME_MAX] = '\0';
    if (name[0] == '\0') {
        return makeError("gethostname: the host name is empty");
    }
    return std::string(name);
}

std::string publishedHostName(const std::string& machineName) {
    if (!machineName.empty() && machineName.back() == '.') {
        return machineName;
    }
    return machineName + ".";
}

Result<MdnsService> describeMdnsService(std::string instance, std::string serviceType,
                                        std::string hostName, uint16_t port,
                                        std::vector<in_addr> addresses,
                                        std::vector<std::string> txt) {
    MdnsService service{
        std::move(instance),  std::move(serviceType), mdnsDomain, std::move(hostName), port,
        std::move(addresses), std::move(txt)};
    if (Status ok = checkInstance(service.instance); !ok) {
        return ok.error();
    }
    if (Status ok = checkDottedName("service type", service.serviceType); !ok) {
        return ok.error();
    }
    if (Status ok = checkDottedName("service instance", serviceInstanceName(service)); !ok) {
        return ok.error();
    }
    if (service.hostName.empty() || service.hostName.back() != '.') {
        return makeError(
            strFormat("host name %s does not end in a dot", quoteText(service.hostName).c_str()));
    }
    if (Status ok = checkDottedName("host name", service.hostName); !ok) {
        return ok.error();
    }
    if (service.addresses.empty()) {
        return makeError("no IPv4 address to publish");
    }
    if (Status ok = checkTxt(service.txt); !ok) {
        return ok.error();
    }
    return service;
}

Result<MdnsService> describeDefaultTarget(uint16_t port, const std::string& serviceType,
                                          const std::string& hostName,
                                          const std::vector<in_addr>& addresses,
                                          const std::string& defaultTarget) {
    return describeMdnsService(strFormat("default-%d", port), serviceType, hostName, port,
                               addresses, {"user=default", "target=" + defaultTarget});
}

Result<MdnsService> describeAlternateRoute(const std::string& user, const std::string& target,
                                           uint16_t port, const std::string& serviceType,
                                           const std::string& hostName,
                                           const std::vector<in_addr>& addresses) {
    return describeMdnsService(strFormat("%s-%d", user.c_str(), port), serviceType, hostName, port,
                               addresses, {"user=" + user, "target=" + target});
}

std::string txtRecordData(const std::vector<std::string>& strings) {
    std::string data;
    for (const std::string& entry : strings) {
        data.push_back(static_cast<char>(static_cast<unsigned char>(entry.size())));
        data.append(entry);
    }
    return data;
}

}  // namespace halyx
