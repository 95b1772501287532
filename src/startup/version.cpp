#include "startup/version.hpp"

#include <ctime>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/clock.hpp"
#include "process/settings.hpp"
#include "startup/build_info.hpp"
#include "startup/linked_components.hpp"

namespace halyx {

namespace {

std::string todayText() {
    std::time_t now = WallClock::to_time_t(wallNow());
    std::tm parts{};
    localtime_r(&now, &parts);
    return formatDisplayDate({parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday});
}

}  // namespace

VersionFacts currentVersionFacts() {
    VersionFacts facts;
    facts.mainModule = {buildInfo.modulePath, buildInfo.version, false};
    facts.components = linkedComponents();
    facts.commitTime = buildInfo.commitTime;
    facts.commitId = buildInfo.commitId;
    facts.dirtyTree = buildInfo.dirtyTree;
    facts.compilerName = buildInfo.compilerName;
    facts.compilerVersion = buildInfo.compilerVersion;
    facts.osName = buildInfo.osName;
    facts.archName = buildInfo.archName;
    return facts;
}

std::string versionLine() {
    return formatVersionLine(currentVersionFacts(), todayText());
}

void printVersion(bool shortForm, bool forceShow) {
    if (settings.showVersion || forceShow) {
        writeStdout(versionLine() + "\r\n");
        if (!shortForm) {
            writeStdout("\r\n");
            printVersionTable();
            writeStdout("\r\n");
        }
        return;
    }
    logText(versionLine() + "\r\n");
}

std::string versionTableText() {
    return formatVersionTable(versionRows(currentVersionFacts()), haveUTF8console);
}

void printVersionTable() {
    writeStdout(versionTableText());
}

}  // namespace halyx
