#include "sysext/loopback-helper/LoopbackModuleOptions.h"

#include "sysext/loopback-helper/LoopbackModuleSetup.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <system_error>

namespace orvello::sysext::loopback {

namespace {

constexpr std::string_view kModuleName = "v4l2loopback";
constexpr std::string_view kManagedOptions[] = {"devices", "video_nr", "card_label",
                                                "exclusive_caps", "max_buffers"};

bool isManaged(std::string_view name)
{
    return std::find(std::begin(kManagedOptions), std::end(kManagedOptions), name) !=
           std::end(kManagedOptions);
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::optional<int> parseInteger(std::string_view text)
{
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return number;
}

std::optional<bool> parseBool(std::string_view text)
{
    if (text == "y" || text == "Y" || text == "1" || text == "on") {
        return true;
    }
    if (text == "n" || text == "N" || text == "0" || text == "off") {
        return false;
    }
    return std::nullopt;
}

std::vector<std::string_view> splitList(std::string_view text)
{
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        items.push_back(
            text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) {
            return items;
        }
        start = comma + 1;
    }
}

// A label is written back between double quotes into a file that root's
// modprobe reads, so it may hold printable characters only, no quote and no
// backslash (a comma would split it).
bool isWritableLabel(std::string_view label)
{
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

// A file name in a comment of the file: one line, whatever the name holds.
std::string printable(std::string text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c < 0x20 || c > 0x7e; }, '?');
    return text;
}

std::string defaultLabel(std::size_t index)
{
    char label[40];
    std::snprintf(label, sizeof label, "Dummy video device (0x%04X)", unsigned(index));
    return label;
}

// The options part of one line, split the way the kernel splits module
// parameters.
void addTokens(std::string_view options, const std::filesystem::path& file,
               std::vector<ModuleOption>* result)
{
    std::size_t at = 0;
    while (at < options.size()) {
        while (at < options.size() && isBlank(options[at])) {
            ++at;
        }
        const std::size_t start = at;
        bool isQuoted = false;
        while (at < options.size() && (isQuoted || !isBlank(options[at]))) {
            isQuoted = options[at] == '"' ? !isQuoted : isQuoted;
            ++at;
        }
        std::string_view token = options.substr(start, at - start);
        if (token.empty()) {
            continue;
        }
        if (token.front() == '"') {
            token.remove_prefix(1);
            if (!token.empty() && token.back() == '"') {
                token.remove_suffix(1);
            }
        }
        const auto equals = token.find('=');
        ModuleOption option;
        option.name = std::string(token.substr(0, equals));
        std::replace(option.name.begin(), option.name.end(), '-', '_');
        if (equals != std::string_view::npos) {
            std::string_view value = token.substr(equals + 1);
            if (!value.empty() && value.front() == '"') {
                value.remove_prefix(1);
                if (!value.empty() && value.back() == '"') {
                    value.remove_suffix(1);
                }
            }
            option.value = std::string(value);
        }
        option.file = file;
        result->push_back(std::move(option));
    }
}

} // namespace

std::vector<ModuleOption> loopbackOptionsIn(std::string_view text,
                                            const std::filesystem::path& file)
{
    std::vector<ModuleOption> result;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view piece = text.substr(at, end - at);
        at = end + 1;
        if (!piece.empty() && piece.back() == '\\') {
            piece.remove_suffix(1);
            line.append(piece);
            if (at < text.size()) {
                continue;
            }
        } else {
            line.append(piece);
        }
        std::string_view rest(line);
        while (!rest.empty() && isBlank(rest.front())) {
            rest.remove_prefix(1);
        }
        constexpr std::string_view command = "options";
        if (rest.starts_with(command) && rest.size() > command.size() &&
            isBlank(rest[command.size()])) {
            rest.remove_prefix(command.size());
            while (!rest.empty() && isBlank(rest.front())) {
                rest.remove_prefix(1);
            }
            if (rest.starts_with(kModuleName) &&
                (rest.size() == kModuleName.size() || isBlank(rest[kModuleName.size()]))) {
                addTokens(rest.substr(kModuleName.size()), file, &result);
            }
        }
        line.clear();
    }
    return result;
}

std::vector<std::filesystem::path> modprobeConfigurationFiles(const std::filesystem::path& root)
{
    std::map<std::string, std::filesystem::path> byName;
    for (const auto directory : kModprobeDirectories) {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(root / directory, error), end;
             !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (name.starts_with(".") || !name.ends_with(".conf") || entry->is_directory(error)) {
                continue;
            }
            byName.emplace(name, entry->path());
        }
    }
    std::vector<std::filesystem::path> files;
    for (auto& [name, path] : byName) {
        files.push_back(std::move(path));
    }
    return files;
}

std::optional<DeviceSet> devicesFromOptions(const std::vector<ModuleOption>& options,
                                            std::filesystem::path* invalidFile)
{
    std::map<std::string, const ModuleOption*> last;
    for (const auto& option : options) {
        last[option.name] = &option;
    }
    const auto refuse = [&](const std::string& name) -> std::optional<DeviceSet> {
        if (invalidFile) {
            *invalidFile = last[name]->file;
        }
        return std::nullopt;
    };
    DeviceSet set;
    std::vector<int> numbers;
    std::vector<std::string> labels;
    std::vector<bool> exclusive;
    if (last.contains("video_nr")) {
        for (const auto item : splitList(last["video_nr"]->value)) {
            const auto number = parseInteger(item);
            if (!number || *number < -1) {
                return refuse("video_nr");
            }
            numbers.push_back(*number);
        }
    }
    if (last.contains("card_label")) {
        for (const auto item : splitList(last["card_label"]->value)) {
            if (!isWritableLabel(item)) {
                return refuse("card_label");
            }
            labels.emplace_back(item);
        }
    }
    if (last.contains("exclusive_caps")) {
        for (const auto item : splitList(last["exclusive_caps"]->value)) {
            const auto value = parseBool(item);
            if (!value) {
                return refuse("exclusive_caps");
            }
            exclusive.push_back(*value);
        }
    }
    if (last.contains("max_buffers")) {
        const auto value = parseInteger(last["max_buffers"]->value);
        if (!value || *value < 0) {
            return refuse("max_buffers");
        }
        set.maxBuffers = unsigned(*value);
    }
    std::size_t count = 0;
    if (last.contains("devices")) {
        const auto value = parseInteger(last["devices"]->value);
        if (!value || *value < -1) {
            return refuse("devices");
        }
        count = *value >= 0 ? std::size_t(*value) : std::max<std::size_t>(1, numbers.size());
    } else if (!numbers.empty()) {
        count = numbers.size();
    } else if (last.contains("card_label") || last.contains("exclusive_caps")) {
        count = 1;
    }
    for (std::size_t index = 0; index < count; ++index) {
        LoopbackDevice device;
        device.videoNumber = index < numbers.size() ? numbers[index] : -1;
        device.label = index < labels.size() ? labels[index] : defaultLabel(index);
        device.isExclusiveCaps = index < exclusive.size() && exclusive[index];
        set.devices.push_back(std::move(device));
    }
    return set;
}

bool sortsAfterOurs(const std::filesystem::path& file)
{
    return file.filename().string() >
           std::filesystem::path(std::string(kModprobeConfigPath)).filename().string();
}

ConfigurationPlan planConfiguration(const std::vector<ModuleOption>& others,
                                    const std::optional<DeviceSet>& loaded,
                                    std::set<unsigned> taken, std::optional<unsigned> preferred)
{
    ConfigurationPlan plan;
    std::vector<ModuleOption> before;
    std::vector<std::filesystem::path> beforeFiles;
    for (const auto& option : others) {
        // More buffers than ours need, set later, take nothing from ours.
        const bool isEnoughBuffers =
            option.name == "max_buffers" &&
            parseInteger(option.value).value_or(0) >= int(kOrvelloMaxBuffers);
        if (sortsAfterOurs(option.file) && isManaged(option.name) && !isEnoughBuffers) {
            plan.conflictingFile = option.file;
            plan.problem = "sets the v4l2loopback option " + option.name +
                           " after Orvello's file, so it would replace Orvello Camera's";
            return plan;
        }
        if (!sortsAfterOurs(option.file)) {
            before.push_back(option);
            if (isManaged(option.name) && std::find(beforeFiles.begin(), beforeFiles.end(),
                                                    option.file) == beforeFiles.end()) {
                beforeFiles.push_back(option.file);
            }
        }
    }
    std::filesystem::path invalidFile;
    const auto configured = devicesFromOptions(before, &invalidFile);
    if (!configured) {
        plan.conflictingFile = invalidFile;
        plan.problem = "has a v4l2loopback option Orvello cannot read or repeat";
        return plan;
    }
    DeviceSet theirs = loaded ? *loaded : *configured;
    theirs.devices.erase(std::remove_if(theirs.devices.begin(), theirs.devices.end(),
                                        [](const LoopbackDevice& device) {
                                            return device.label == "Orvello Camera";
                                        }),
                         theirs.devices.end());
    if (theirs.devices.size() + 1 > kMaxLoopbackDevices) {
        plan.conflictingFile = loaded || beforeFiles.empty()
                                   ? std::filesystem::path("/sys/module/v4l2loopback")
                                   : beforeFiles.back();
        plan.problem = "already makes " + std::to_string(theirs.devices.size()) +
                       " v4l2loopback devices, the most the module allows";
        return plan;
    }
    for (const auto& device : theirs.devices) {
        if (device.videoNumber >= 0) {
            taken.insert(unsigned(device.videoNumber));
        }
    }
    plan.videoNumber = chooseVideoNumber(taken, preferred);
    plan.isExtending = !theirs.devices.empty();

    std::string numbers;
    std::string exclusive;
    std::string labels;
    for (const auto& device : theirs.devices) {
        numbers += std::to_string(device.videoNumber) + ",";
        exclusive += device.isExclusiveCaps ? "1," : "0,";
        labels += device.label + ",";
    }
    numbers += std::to_string(plan.videoNumber);
    exclusive += "1";
    labels += "Orvello Camera";
    const unsigned maxBuffers = std::max(theirs.maxBuffers, kOrvelloMaxBuffers);

    plan.text = "# Orvello Camera for programs that read only V4L2 devices (written by Orvello).\n";
    if (plan.isExtending) {
        std::string from;
        if (loaded) {
            from = "the v4l2loopback module loaded when it was written";
        } else {
            for (const auto& file : beforeFiles) {
                from += (from.empty() ? "" : ", ") + printable(file.string());
            }
        }
        plan.text += "# It keeps the devices of " + from + " and adds Orvello Camera.\n";
    }
    plan.text += "options v4l2loopback devices=" + std::to_string(theirs.devices.size() + 1) +
                 " video_nr=" + numbers + " exclusive_caps=" + exclusive +
                 " max_buffers=" + std::to_string(maxBuffers) + " card_label=\"" + labels + "\"\n";
    return plan;
}

} // namespace orvello::sysext::loopback
