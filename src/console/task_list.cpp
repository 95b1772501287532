#include "console/task_list.hpp"

#include "common/console_table.hpp"

namespace halyx {

namespace {

std::vector<std::vector<std::string>> taskRows(const TaskInfo& task) {
    return {{"Name", std::string(taskWord) + " #" + task.ID},
            {"State", task.State},
            {"Entrypoint", task.Entrypoint},
            {"Caller", task.Caller}};
}

// The table border with a bare line feed, as the task list has always ended it.
std::string bareBorder(const std::vector<size_t>& widths) {
    std::string border = tableBorder(widths, false);
    border.erase(border.size() - 2, 1);
    return border;
}

}  // namespace

TaskInfo taskInfoFor(const ThreadSnapshot& thread) {
    TaskInfo task;
    task.ID = std::to_string(thread.threadID);
    task.State = "[" + std::string(threadStateName(thread.state)) + "]";
    task.Entrypoint = thread.name + ": " + thread.doing;
    if (thread.connections) {
        task.Entrypoint += ", " + std::to_string(*thread.connections) +
                           (*thread.connections == 1 ? " connection" : " connections");
    }
    task.Caller = thread.file + ":" + std::to_string(thread.line);
    return task;
}

std::string taskListText(const std::vector<TaskInfo>& tasks) {
    if (tasks.empty()) {
        return "";
    }
    std::vector<std::vector<std::string>> allRows;
    for (const TaskInfo& task : tasks) {
        for (std::vector<std::string>& row : taskRows(task)) {
            allRows.push_back(std::move(row));
        }
    }
    std::vector<size_t> widths = tableColumnWidths(allRows, WidthUnit::bytes);
    std::string border = bareBorder(widths);
    std::vector<CellAlign> aligns{CellAlign::left, CellAlign::left};
    std::string out = "\r\n" + border;
    for (size_t row = 0; row < allRows.size(); ++row) {
        out += tableTextLine(allRows[row], widths, aligns, false);
        if (row % 4 == 3) {
            out += border;
        }
    }
    out += "\r\n";
    return out;
}

}  // namespace halyx
