/*
 * Serves a read-only Task Scheduler object model from the JSON state file "tasks.json". Parse
 * turns the file into a TaskStore: a list of folders, each holding immutable task records, with a
 * case-folded index. It also creates a directory under System32\Tasks for each folder.
 * ServiceObject::Connect must run before GetFolder; it takes a snapshot of the store. Each object
 * handed out from there (folder, task collection, task, definition and its parts) keeps that
 * snapshot alive through store_, which keeps the raw record pointers it holds valid. Most getters
 * first consult injected failures, keyed by an action or trigger id or by a task or folder path.
 */
#include "winapi/taskschd.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "statefile.h"
#include "winapi/casefold.h"
#include "winapi/faults.h"
#include "winapi/modules.h"
#include "winapi/paths.h"
#include "winapi/sysinfo.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

struct TriggerRecord {
    // Used as the key for injected failures on this trigger.
    std::string id;
    TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_TIME;
    bool enabled = true;
};

struct ActionRecord {
    std::string id;
    TASK_ACTION_TYPE type = TASK_ACTION_EXEC;
    std::u16string path;
    std::u16string arguments;
    std::u16string workingDirectory;
};

struct TaskRecord {
    std::u16string name;
    std::u16string path;
    bool enabled = true;
    // Kept as an int so that any 32-bit value read from the file survives; it is cast to
    // TASK_STATE only when reported.
    int state = TASK_STATE_READY;
    bool hidden = false;
    std::u16string author;
    std::u16string description;
    std::u16string source;
    DATE lastRunTime = 0;
    DATE nextRunTime = 0;
    LONG lastTaskResult = 0;
    std::vector<TriggerRecord> triggers;
    std::vector<ActionRecord> actions;
};

struct FolderRecord {
    // Holds the spelling first given for this folder; lookups go through the folded index instead.
    std::u16string path;  // "\" or "\A\B"
    std::vector<std::shared_ptr<const TaskRecord>> tasks;
};

struct TaskStore {
    std::vector<FolderRecord> folders{{u"\\", {}}};  // the root first, always there
    // Maps each case-folded folder path to its index in folders, so "\A" and "\a" name one folder.
    std::map<std::u16string, std::size_t> byFoldedPath{{u"\\", 0}};

    const FolderRecord* Find(std::u16string_view path) const {
        const auto it = byFoldedPath.find(FoldCase(path));
        return it == byFoldedPath.end() ? nullptr : &folders[it->second];
    }
    FolderRecord& Add(const std::u16string& path) {
        // For a path already present, emplace fails and the existing folder is returned unchanged,
        // keeping its first spelling.
        const auto [it, added] = byFoldedPath.emplace(FoldCase(path), folders.size());
        if (added) folders.push_back({path, {}});
        return folders[it->second];
    }
};

using Json = Poco::JSON::Object::Ptr;

constexpr std::size_t kMaxNameUnits = 255;
constexpr std::size_t kMaxFolderDepth = 64;

// A folder or task name as Windows allows it in a file name.
bool ValidName(const std::u16string& name) {
    // Lengths are counted in UTF-16 units, so a name over 255 units is refused even if it has
    // fewer characters.
    if (name.empty() || name.size() > kMaxNameUnits || name == u"." || name == u"..") return false;
    for (char16_t c : name) {
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'/' ||
            c == u'\\' || c == u'|' || c == u'?' || c == u'*')
            return false;
    }
    return true;
}

// "\A\B" from "\A\B", "A\B" or "\A\B\"; nullopt for an unusable path.
std::optional<std::u16string> FolderPath(std::u16string text) {
    // Example: "A\B\" becomes "\A\B\" and then "\A\B". The loop then checks "A" (start 1, end 2)
    // and "B" (start 3, end 4), and stops when start reaches 5. An empty segment, as in "\A\\B",
    // fails ValidName. So does a 65th segment.
    if (text.empty() || text.front() != u'\\') text.insert(text.begin(), u'\\');
    if (text.size() > 1 && text.back() == u'\\') text.pop_back();
    if (text == u"\\") return text;
    std::size_t depth = 0;
    std::size_t start = 1;
    while (start <= text.size()) {
        std::size_t end = text.find(u'\\', start);
        if (end == std::u16string::npos) end = text.size();
        if (!ValidName(text.substr(start, end - start)) || ++depth > kMaxFolderDepth)
            return std::nullopt;
        start = end + 1;
    }
    return text;
}

// Each reader leaves the default when the key is missing and fails on a wrong type.
bool ReadText(const Json& o, const char* key, std::u16string& out) {
    // A missing key leaves the value as it was, so callers pre-set their defaults.
    if (!o->has(key)) return true;
    const auto value = o->get(key);
    if (!value.isString()) return false;
    out = Utf8To16(value.extract<std::string>());
    return true;
}

bool ReadText8(const Json& o, const char* key, std::string& out) {
    if (!o->has(key)) return true;
    const auto value = o->get(key);
    if (!value.isString()) return false;
    out = value.extract<std::string>();
    return true;
}

bool ReadBool(const Json& o, const char* key, bool& out) {
    if (!o->has(key)) return true;
    const auto value = o->get(key);
    if (!value.isBoolean()) return false;
    out = value.extract<bool>();
    return true;
}

bool ReadInteger(const Json& o, const char* key, long long min, long long max, long long& out) {
    if (!o->has(key)) return true;
    const auto value = o->get(key);
    // Any non-integer, including a floating-point number or a string of digits, is refused.
    if (!value.isInteger()) return false;
    try {
        if (value.isSigned()) {
            out = value.convert<Poco::Int64>();
        } else {
            const auto u = value.convert<Poco::UInt64>();
            // An unsigned value above max is refused here, before the cast to long long could wrap
            // it.
            if (u > static_cast<Poco::UInt64>(max)) return false;
            out = static_cast<long long>(u);
        }
    } catch (const Poco::Exception&) {
        return false;
    }
    return out >= min && out <= max;
}

// "YYYY-MM-DDTHH:MM:SS", local time, to a DATE.
bool ReadLocalTime(const Json& o, const char* key, DATE& out) {
    std::u16string text16;
    if (!o->has(key)) return true;
    if (!ReadText(o, key, text16)) return false;
    const std::string text = Utf16To8(text16);
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int used = 0;
    // The length check and %n insist on exactly 19 characters, each part fully consumed; months,
    // days and clock fields out of range are left to SystemTimeToVariantTime to refuse.
    if (text.size() != 19 ||
        std::sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%n", &y, &mo, &d, &h, &mi, &s, &used) !=
            6 ||
        used != 19 || y < 1601)
        return false;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    return SystemTimeToVariantTime(&st, &out) == TRUE;
}

template <class Visit>
bool EachObject(const Json& o, const char* key, Visit visit) {
    if (!o->has(key)) return true;
    const auto array = o->getArray(key);
    // A key that is present but not an array fails, and so does any element that is not an object,
    // which discards the whole task.
    if (array.isNull()) return false;
    for (std::size_t i = 0; i < array->size(); ++i) {
        const auto object = array->getObject(static_cast<unsigned>(i));
        if (object.isNull() || !visit(object)) return false;
    }
    return true;
}

constexpr long long kInt32Min = -2147483648LL;
constexpr long long kInt32Max = 2147483647LL;

bool ReadTrigger(const Json& o, TriggerRecord& trigger) {
    // Starts from the record's default, so a missing "type" keeps TASK_TRIGGER_TIME; the same
    // holds for actions and TASK_ACTION_EXEC.
    long long type = trigger.type;
    if (!ReadText8(o, "id", trigger.id) || !ReadBool(o, "enabled", trigger.enabled) ||
        !ReadInteger(o, "type", kInt32Min, kInt32Max, type))
        return false;
    trigger.type = static_cast<TASK_TRIGGER_TYPE2>(type);
    return true;
}

bool ReadAction(const Json& o, ActionRecord& action) {
    long long type = action.type;
    if (!ReadText8(o, "id", action.id) || !ReadInteger(o, "type", kInt32Min, kInt32Max, type) ||
        !ReadText(o, "path", action.path) || !ReadText(o, "arguments", action.arguments) ||
        !ReadText(o, "workingDirectory", action.workingDirectory))
        return false;
    action.type = static_cast<TASK_ACTION_TYPE>(type);
    return true;
}

// A task with a missing name or a field of the wrong type is left out whole.
std::shared_ptr<const TaskRecord> ReadTask(const Json& o, const std::u16string& folder) {
    auto task = std::make_shared<TaskRecord>();
    // -1 marks an unread state; a state present in the file, even a negative one, is kept as
    // given.
    long long state = -1;
    long long result = 0;
    bool hasResult = false;
    if (!ReadText(o, "name", task->name) || !ValidName(task->name) ||
        !ReadBool(o, "enabled", task->enabled) ||
        !ReadInteger(o, "state", kInt32Min, kInt32Max, state) ||
        !ReadBool(o, "hidden", task->hidden) || !ReadText(o, "author", task->author) ||
        !ReadText(o, "description", task->description) || !ReadText(o, "source", task->source) ||
        !ReadLocalTime(o, "lastRunTime", task->lastRunTime) ||
        !ReadLocalTime(o, "nextRunTime", task->nextRunTime))
        return nullptr;
    // A result is a 32-bit code, written signed or unsigned.
    if (o->has("lastTaskResult")) {
        // The range runs from INT32_MIN to UINT32_MAX, so a code can be written as either a
        // negative or an unsigned number.
        if (!ReadInteger(o, "lastTaskResult", kInt32Min, 4294967295LL, result)) return nullptr;
        hasResult = true;
    }
    if (!EachObject(o, "triggers",
                    [&](const Json& t) {
                        TriggerRecord trigger;
                        if (!ReadTrigger(t, trigger)) return false;
                        task->triggers.push_back(std::move(trigger));
                        return true;
                    }) ||
        !EachObject(o, "actions", [&](const Json& a) {
            ActionRecord action;
            if (!ReadAction(a, action)) return false;
            task->actions.push_back(std::move(action));
            return true;
        }))
        return nullptr;
    if (state < 0 && !o->has("state"))
        state = task->enabled ? TASK_STATE_READY : TASK_STATE_DISABLED;
    task->state = static_cast<int>(state);
    if (hasResult) {
        // Both spellings end up as the same bit pattern: 4294967295 and -1 both become 0xFFFFFFFF
        // and are reported as -1.
        task->lastTaskResult = static_cast<LONG>(static_cast<std::uint32_t>(result));
    } else {
        // A task with no recorded last run reports SCHED_S_TASK_HAS_NOT_RUN unless the file gives
        // a result.
        task->lastTaskResult = task->lastRunTime == 0 ? SCHED_S_TASK_HAS_NOT_RUN : S_OK;
    }
    // Under the root this yields "\Name"; under "\A" it yields "\A\Name".
    task->path = folder == u"\\" ? folder + task->name : folder + u"\\" + task->name;
    return task;
}

std::string TasksHostDirectory() {
    return WindowsDirectoryHostPath() + "/System32/Tasks";
}

// Each folder of the store is a directory below System32\Tasks, found case-insensitively.
void MakeFolderDirectories(const TaskStore& store) {
    // The Tasks path is converted to Windows form and back per folder, so each folder maps through
    // ToHostPath to a host directory. Folders that give an empty host path are skipped, and
    // directory errors are ignored.
    const std::u16string tasks = FromHostPath(TasksHostDirectory());
    std::error_code ec;
    std::filesystem::create_directories(TasksHostDirectory(), ec);
    for (const auto& folder : store.folders) {
        if (folder.path == u"\\") continue;
        const std::string host = ToHostPath(std::u16string_view(tasks + folder.path));
        if (!host.empty()) std::filesystem::create_directories(host, ec);
    }
}

TaskStore Parse(const std::string& text) {
    TaskStore store;
    try {
        Poco::JSON::Parser parser;
        const auto root = parser.parse(text).extract<Json>();
        // A file without "folders" yields a store with only the root folder.
        if (root.isNull() || !root->has("folders")) return store;
        const auto folders = root->getArray("folders");
        if (folders.isNull()) return store;
        for (std::size_t i = 0; i < folders->size(); ++i) {
            const auto o = folders->getObject(static_cast<unsigned>(i));
            std::u16string text16;
            // Folder entries that are not objects, or whose path is missing, not a string or not a
            // valid folder path, are skipped one by one; the rest of the file is still read.
            if (o.isNull() || !o->has("path") || !ReadText(o, "path", text16)) continue;
            const auto path = FolderPath(text16);
            if (!path) continue;
            // The folders above it exist too.
            for (std::size_t at = path->find(u'\\', 1); at != std::u16string::npos;
                 at = path->find(u'\\', at + 1))
                store.Add(path->substr(0, at));
            // The path is copied from the stored folder, so tasks take the folder's first spelling
            // even when this entry spelled it differently.
            const std::u16string folderPath = store.Add(*path).path;
            std::vector<std::shared_ptr<const TaskRecord>> tasks;
            const auto list = o->has("tasks") ? o->getArray("tasks") : Poco::JSON::Array::Ptr();
            for (std::size_t t = 0; !list.isNull() && t < list->size(); ++t) {
                const auto object = list->getObject(static_cast<unsigned>(t));
                if (object.isNull()) continue;
                // A task that fails to read is dropped alone; the other tasks of the folder are
                // kept.
                if (auto task = ReadTask(object, folderPath)) tasks.push_back(std::move(task));
            }
            // Looks the folder up again, so a folder listed twice in the file collects the tasks
            // of both entries.
            auto& target = store.Add(folderPath).tasks;
            target.insert(target.end(), tasks.begin(), tasks.end());
        }
    } catch (const Poco::Exception&) {
        // Any parse or conversion error discards everything read so far. The result is a store
        // with only the root, and no folder directories are made.
        return TaskStore{};
    } catch (const std::exception&) {
        return TaskStore{};
    }
    MakeFolderDirectories(store);
    return store;
}

StateFile<TaskStore>& Store() {
    // Never deleted, so the store stays usable while static objects are destroyed.
    static auto* file = new StateFile<TaskStore>("tasks.json", &Parse);  // outlives every thread
    return *file;
}

using Snapshot = std::shared_ptr<const TaskStore>;

std::optional<HRESULT> Injected(const char* function, const std::string& key = {}) {
    // Turns the injected error for this function and key into an HRESULT; nullopt means the call
    // goes on normally.
    if (auto error = Faults::Check(function, key)) return static_cast<HRESULT>(*error);
    return std::nullopt;
}

std::optional<HRESULT> Injected(const char* function, const std::u16string& key) {
    return Injected(function, Utf16To8(key));
}

HRESULT OutText(const std::u16string& text, BSTR* out) {
    // The BSTR is sized from the string itself, so embedded nulls are preserved; a failed
    // allocation reports E_OUTOFMEMORY.
    if (out == nullptr) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT OutBool(bool value, VARIANT_BOOL* out) {
    if (out == nullptr) return E_POINTER;
    *out = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Reference counting for objects that answer their own interface and those it derives
// from; Answers() may refuse one of them for a particular object.
template <class Interface, const IID&... Iids>
class Object : public Interface {
public:
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        // IUnknown and each listed IID all return the same Interface pointer, and each success
        // adds a reference.
        if ((riid == IID_IUnknown || ((riid == Iids) || ...)) && Answers(riid)) {
            *ppvObject = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The object deletes itself when the last reference goes, so it must be created with new.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    ~Object() override = default;
    virtual bool Answers(REFIID) const { return true; }

private:
    // The count starts at 1: that first reference belongs to whoever created the object.
    std::atomic<ULONG> refs_{1};
};

template <class T, class I>
HRESULT Hand(T* object, I** out) {
    *out = object;
    return S_OK;
}

class ActionObject final : public Object<IExecAction, IID_IAction, IID_IExecAction> {
public:
    ActionObject(Snapshot store, const ActionRecord* action)
        : store_(std::move(store)), action_(action) {}

    HRESULT get_Type(TASK_ACTION_TYPE* pType) override {
        if (pType == nullptr) return E_POINTER;
        *pType = action_->type;
        return S_OK;
    }
    HRESULT get_Path(BSTR* out) override {
        if (auto e = Injected("IExecAction::get_Path", action_->id)) return *e;
        return OutText(action_->path, out);
    }
    HRESULT get_Arguments(BSTR* out) override {
        if (auto e = Injected("IExecAction::get_Arguments", action_->id)) return *e;
        return OutText(action_->arguments, out);
    }
    HRESULT get_WorkingDirectory(BSTR* out) override {
        if (auto e = Injected("IExecAction::get_WorkingDirectory", action_->id)) return *e;
        return OutText(action_->workingDirectory, out);
    }

protected:
    bool Answers(REFIID riid) const override {
        // An action that is not an exec action still answers IAction and IUnknown, but refuses
        // IExecAction.
        return riid != IID_IExecAction || action_->type == TASK_ACTION_EXEC;
    }

private:
    Snapshot store_;
    const ActionRecord* action_;
};

class ActionCollectionObject final : public Object<IActionCollection, IID_IActionCollection> {
public:
    ActionCollectionObject(Snapshot store, const TaskRecord* task)
        : store_(std::move(store)), task_(task) {}

    HRESULT get_Count(LONG* pCount) override {
        if (pCount == nullptr) return E_POINTER;
        *pCount = static_cast<LONG>(task_->actions.size());
        return S_OK;
    }
    HRESULT get_Item(LONG index, IAction** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // Indices are 1-based: index 1 is the first action, and 0 or anything past the count gives
        // E_INVALIDARG.
        if (index < 1 || static_cast<std::size_t>(index) > task_->actions.size())
            return E_INVALIDARG;
        const ActionRecord& action = task_->actions[static_cast<std::size_t>(index) - 1];
        if (auto e = Injected("IActionCollection::get_Item", action.id)) return *e;
        return Hand(new ActionObject(store_, &action), out);
    }

private:
    Snapshot store_;
    const TaskRecord* task_;
};

class TriggerObject final : public Object<ITrigger, IID_ITrigger> {
public:
    TriggerObject(Snapshot store, const TriggerRecord* trigger)
        : store_(std::move(store)), trigger_(trigger) {}

    HRESULT get_Type(TASK_TRIGGER_TYPE2* pType) override {
        // The injected failure is checked before the pointer, so it is reported even when pType is
        // null; the other trigger getter works the same way.
        if (auto e = Injected("ITrigger::get_Type", trigger_->id)) return *e;
        if (pType == nullptr) return E_POINTER;
        *pType = trigger_->type;
        return S_OK;
    }
    HRESULT get_Enabled(VARIANT_BOOL* pEnabled) override {
        if (auto e = Injected("ITrigger::get_Enabled", trigger_->id)) return *e;
        return OutBool(trigger_->enabled, pEnabled);
    }

private:
    Snapshot store_;
    const TriggerRecord* trigger_;
};

class TriggerCollectionObject final : public Object<ITriggerCollection, IID_ITriggerCollection> {
public:
    TriggerCollectionObject(Snapshot store, const TaskRecord* task)
        : store_(std::move(store)), task_(task) {}

    HRESULT get_Count(LONG* pCount) override {
        if (pCount == nullptr) return E_POINTER;
        *pCount = static_cast<LONG>(task_->triggers.size());
        return S_OK;
    }
    HRESULT get_Item(LONG index, ITrigger** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (index < 1 || static_cast<std::size_t>(index) > task_->triggers.size())
            return E_INVALIDARG;
        const TriggerRecord& trigger = task_->triggers[static_cast<std::size_t>(index) - 1];
        if (auto e = Injected("ITriggerCollection::get_Item", trigger.id)) return *e;
        return Hand(new TriggerObject(store_, &trigger), out);
    }

private:
    Snapshot store_;
    const TaskRecord* task_;
};

class SettingsObject final : public Object<ITaskSettings, IID_ITaskSettings> {
public:
    SettingsObject(Snapshot store, const TaskRecord* task)
        : store_(std::move(store)), task_(task) {}

    HRESULT get_Hidden(VARIANT_BOOL* pHidden) override {
        if (auto e = Injected("ITaskSettings::get_Hidden", task_->path)) return *e;
        return OutBool(task_->hidden, pHidden);
    }

private:
    Snapshot store_;
    const TaskRecord* task_;
};

class RegistrationObject final : public Object<IRegistrationInfo, IID_IRegistrationInfo> {
public:
    RegistrationObject(Snapshot store, const TaskRecord* task)
        : store_(std::move(store)), task_(task) {}

    HRESULT get_Description(BSTR* out) override {
        if (auto e = Injected("IRegistrationInfo::get_Description", task_->path)) return *e;
        return OutText(task_->description, out);
    }
    HRESULT get_Author(BSTR* out) override {
        if (auto e = Injected("IRegistrationInfo::get_Author", task_->path)) return *e;
        return OutText(task_->author, out);
    }
    HRESULT get_Source(BSTR* out) override {
        if (auto e = Injected("IRegistrationInfo::get_Source", task_->path)) return *e;
        return OutText(task_->source, out);
    }

private:
    Snapshot store_;
    const TaskRecord* task_;
};

class DefinitionObject final : public Object<ITaskDefinition, IID_ITaskDefinition> {
public:
    DefinitionObject(Snapshot store, const TaskRecord* task)
        : store_(std::move(store)), task_(task) {}

    HRESULT get_RegistrationInfo(IRegistrationInfo** out) override {
        return Part<RegistrationObject>("ITaskDefinition::get_RegistrationInfo", out);
    }
    HRESULT get_Triggers(ITriggerCollection** out) override {
        return Part<TriggerCollectionObject>("ITaskDefinition::get_Triggers", out);
    }
    HRESULT get_Settings(ITaskSettings** out) override {
        return Part<SettingsObject>("ITaskDefinition::get_Settings", out);
    }
    HRESULT get_Actions(IActionCollection** out) override {
        return Part<ActionCollectionObject>("ITaskDefinition::get_Actions", out);
    }

private:
    template <class T, class I>
    HRESULT Part(const char* function, I** out) {
        // The out pointer is cleared before the injected check, so a failed call always leaves it
        // null. Each part shares this task's record and snapshot.
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (auto e = Injected(function, task_->path)) return *e;
        return Hand(new T(store_, task_), out);
    }

    Snapshot store_;
    const TaskRecord* task_;
};

class RegisteredTaskObject final : public Object<IRegisteredTask, IID_IRegisteredTask> {
public:
    RegisteredTaskObject(Snapshot store, const TaskRecord* task)
        : store_(std::move(store)), task_(task) {}

    HRESULT get_Name(BSTR* out) override {
        if (auto e = Injected("IRegisteredTask::get_Name", task_->path)) return *e;
        return OutText(task_->name, out);
    }
    HRESULT get_Path(BSTR* out) override {
        if (auto e = Injected("IRegisteredTask::get_Path", task_->path)) return *e;
        return OutText(task_->path, out);
    }
    HRESULT get_State(TASK_STATE* pState) override {
        // Reports whatever state the record holds, including one derived from "enabled" while
        // parsing.
        if (auto e = Injected("IRegisteredTask::get_State", task_->path)) return *e;
        if (pState == nullptr) return E_POINTER;
        *pState = static_cast<TASK_STATE>(task_->state);
        return S_OK;
    }
    HRESULT get_Enabled(VARIANT_BOOL* pEnabled) override {
        if (auto e = Injected("IRegisteredTask::get_Enabled", task_->path)) return *e;
        return OutBool(task_->enabled, pEnabled);
    }
    HRESULT get_LastRunTime(DATE* out) override {
        return OutDate("IRegisteredTask::get_LastRunTime", task_->lastRunTime, out);
    }
    HRESULT get_NextRunTime(DATE* out) override {
        return OutDate("IRegisteredTask::get_NextRunTime", task_->nextRunTime, out);
    }
    HRESULT get_LastTaskResult(LONG* out) override {
        if (auto e = Injected("IRegisteredTask::get_LastTaskResult", task_->path)) return *e;
        if (out == nullptr) return E_POINTER;
        *out = task_->lastTaskResult;
        return S_OK;
    }
    HRESULT get_Definition(ITaskDefinition** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (auto e = Injected("IRegisteredTask::get_Definition", task_->path)) return *e;
        return Hand(new DefinitionObject(store_, task_), out);
    }

private:
    HRESULT OutDate(const char* function, DATE value, DATE* out) {
        // Both run times share this helper; a 0 DATE means that no time was recorded.
        if (auto e = Injected(function, task_->path)) return *e;
        if (out == nullptr) return E_POINTER;
        *out = value;
        return S_OK;
    }

    Snapshot store_;
    const TaskRecord* task_;
};

class TaskCollectionObject final
    : public Object<IRegisteredTaskCollection, IID_IRegisteredTaskCollection> {
public:
    TaskCollectionObject(Snapshot store, std::vector<const TaskRecord*> tasks)
        : store_(std::move(store)), tasks_(std::move(tasks)) {}

    HRESULT get_Count(LONG* pCount) override {
        if (pCount == nullptr) return E_POINTER;
        *pCount = static_cast<LONG>(tasks_.size());
        return S_OK;
    }
    HRESULT get_Item(VARIANT index, IRegisteredTask** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        LONG i = 0;
        // Only 32-bit and 16-bit integer indices are accepted; a name or any other VARIANT type
        // gives E_INVALIDARG. Indices are 1-based.
        if (index.vt == VT_I4) {
            i = index.lVal;
        } else if (index.vt == VT_I2) {
            i = index.iVal;
        } else {
            return E_INVALIDARG;
        }
        if (i < 1 || static_cast<std::size_t>(i) > tasks_.size()) return E_INVALIDARG;
        const TaskRecord* task = tasks_[static_cast<std::size_t>(i) - 1];
        if (auto e = Injected("IRegisteredTaskCollection::get_Item", task->path)) return *e;
        return Hand(new RegisteredTaskObject(store_, task), out);
    }

private:
    Snapshot store_;
    std::vector<const TaskRecord*> tasks_;
};

class FolderObject final : public Object<ITaskFolder, IID_ITaskFolder> {
public:
    FolderObject(Snapshot store, const FolderRecord* folder)
        : store_(std::move(store)), folder_(folder) {}

    HRESULT get_Name(BSTR* out) override {
        const auto& path = folder_->path;
        // The root reports "\" as its name; any other folder reports the text after its last
        // backslash, as in "B" for "\A\B".
        return OutText(path == u"\\" ? path : path.substr(path.rfind(u'\\') + 1), out);
    }
    HRESULT get_Path(BSTR* out) override { return OutText(folder_->path, out); }
    HRESULT GetTasks(LONG flags, IRegisteredTaskCollection** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (auto e = Injected("ITaskFolder::GetTasks", folder_->path)) return *e;
        std::vector<const TaskRecord*> tasks;
        for (const auto& task : folder_->tasks) {
            // Hidden tasks are left out unless TASK_ENUM_HIDDEN is set; the collection keeps the
            // file's order.
            if (!task->hidden || (flags & TASK_ENUM_HIDDEN) != 0) tasks.push_back(task.get());
        }
        return Hand(new TaskCollectionObject(store_, std::move(tasks)), out);
    }

private:
    Snapshot store_;
    const FolderRecord* folder_;
};

bool IsEmptyArgument(const VARIANT& v) {
    // Empty, null or zero-length BSTR arguments all count as not given.
    return v.vt == VT_EMPTY || v.vt == VT_NULL || (v.vt == VT_BSTR && SysStringLen(v.bstrVal) == 0);
}

class ServiceObject final : public Object<ITaskService, IID_ITaskService> {
public:
    HRESULT Connect(VARIANT serverName, VARIANT user, VARIANT domain, VARIANT password) override {
        if (auto e = Injected("ITaskService::Connect")) return *e;
        // Only the local machine is served with the caller's own identity: a server name fails
        // with ERROR_BAD_NETPATH, and any credential fails with E_ACCESSDENIED.
        if (!IsEmptyArgument(serverName)) return HRESULT_FROM_WIN32(ERROR_BAD_NETPATH);
        if (!IsEmptyArgument(user) || !IsEmptyArgument(domain) || !IsEmptyArgument(password))
            return E_ACCESSDENIED;
        // The snapshot is fetched outside the lock. A later Connect replaces it, but objects
        // already handed out keep the snapshot they were made with.
        auto store = Store().Get();
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        return S_OK;
    }
    HRESULT GetFolder(BSTR path, ITaskFolder** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // A null BSTR is treated as an empty path.
        const std::u16string given(path == nullptr ? u""
                                                   : std::u16string(path, SysStringLen(path)));
        if (auto e = Injected("ITaskService::GetFolder", given)) return *e;
        Snapshot store;
        {
            std::lock_guard lock(mutex_);
            store = store_;
        }
        // The checks run in a fixed order: not connected, then empty path, then invalid path, then
        // unknown folder. The lookup ignores case and accepts "A\B", "\A\B" and "\A\B\" alike.
        if (!store) return HRESULT_FROM_WIN32(ERROR_ONLY_IF_CONNECTED);
        if (given.empty()) return E_INVALIDARG;
        const auto normal = FolderPath(given);
        if (!normal) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
        const FolderRecord* folder = store->Find(*normal);
        if (folder == nullptr) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        return Hand(new FolderObject(store, folder), out);
    }

private:
    std::mutex mutex_;
    Snapshot store_;
};

}  // namespace

namespace TaskScheduler {

HRESULT CreateService(REFIID riid, void** ppv) {
    // COM loads the class's server; an absent library leaves the class unregistered.
    HMODULE library = LoadLibraryExW(u"taskschd.dll", nullptr, 0);
    if (library == nullptr) return REGDB_E_CLASSNOTREG;
    FreeLibrary(library);
    auto* service = new ServiceObject;
    // QueryInterface adds a reference on success and the Release drops the creation one, so the
    // caller holds exactly one reference. On failure the object is deleted and *ppv is null.
    const HRESULT hr = service->QueryInterface(riid, ppv);
    service->Release();
    return hr;
}

void SyncTaskFolders() {
    // The result is discarded: the call is made only for the folder directories that Parse
    // creates.
    Store().Get();
}

}  // namespace TaskScheduler

}  // namespace WinApi
