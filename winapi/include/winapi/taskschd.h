#pragma once

// Task Scheduler 2.0: the service object (CLSID_TaskScheduler, in-process, "taskschd.dll"),
// its folders, registered-task collections, registered tasks and their definitions,
// registration information, settings, triggers and actions - read-only.
//
// The tasks come from "tasks.json" in the state directory (see winapi/README.md); the
// service takes a snapshot of it at Connect. Folder and task paths compare
// case-insensitively. Every folder of the file also exists as a directory below the system
// directory's "Tasks" folder, created when the file is read (also by GetSystemDirectoryW).

#include "winapi/com.h"
#include "winapi/datetime.h"

namespace WinApi {

enum TASK_STATE : int {
    TASK_STATE_UNKNOWN = 0,
    TASK_STATE_DISABLED = 1,
    TASK_STATE_QUEUED = 2,
    TASK_STATE_READY = 3,
    TASK_STATE_RUNNING = 4,
};

using TASK_TRIGGER_TYPE2 = int;
constexpr TASK_TRIGGER_TYPE2 TASK_TRIGGER_EVENT = 0;
constexpr TASK_TRIGGER_TYPE2 TASK_TRIGGER_TIME = 1;
constexpr TASK_TRIGGER_TYPE2 TASK_TRIGGER_DAILY = 2;
constexpr TASK_TRIGGER_TYPE2 TASK_TRIGGER_WEEKLY = 3;
constexpr TASK_TRIGGER_TYPE2 TASK_TRIGGER_MONTHLY = 4;
constexpr TASK_TRIGGER_TYPE2 TASK_TRIGGER_MONTHLYDOW = 5;
constexpr TASK_TRIGGER_TYPE2 TASK_TRIGGER_IDLE = 6;
constexpr TASK_TRIGGER_TYPE2 TASK_TRIGGER_REGISTRATION = 7;
constexpr TASK_TRIGGER_TYPE2 TASK_TRIGGER_BOOT = 8;
constexpr TASK_TRIGGER_TYPE2 TASK_TRIGGER_LOGON = 9;
constexpr TASK_TRIGGER_TYPE2 TASK_TRIGGER_SESSION_STATE_CHANGE = 11;
constexpr TASK_TRIGGER_TYPE2 TASK_TRIGGER_CUSTOM_TRIGGER_01 = 12;

using TASK_ACTION_TYPE = int;
constexpr TASK_ACTION_TYPE TASK_ACTION_EXEC = 0;
constexpr TASK_ACTION_TYPE TASK_ACTION_COM_HANDLER = 5;
constexpr TASK_ACTION_TYPE TASK_ACTION_SEND_EMAIL = 6;
constexpr TASK_ACTION_TYPE TASK_ACTION_SHOW_MESSAGE = 7;

constexpr LONG TASK_ENUM_HIDDEN = 0x1;

// Last-run results of Task Scheduler.
constexpr HRESULT SCHED_S_TASK_READY = 0x00041300;
constexpr HRESULT SCHED_S_TASK_RUNNING = 0x00041301;
constexpr HRESULT SCHED_S_TASK_DISABLED = 0x00041302;
constexpr HRESULT SCHED_S_TASK_HAS_NOT_RUN = 0x00041303;
constexpr HRESULT SCHED_S_TASK_TERMINATED = 0x00041306;
constexpr HRESULT SCHED_E_ALREADY_RUNNING = static_cast<HRESULT>(0x8004131Fu);

inline constexpr CLSID CLSID_TaskScheduler = {
    0x0F87369F, 0xA4E5, 0x4CFC, {0xBD, 0x3E, 0x73, 0xE6, 0x15, 0x45, 0x72, 0xDD}};
inline constexpr IID IID_ITaskService = {
    0x2FABA4C7, 0x4DA9, 0x4013, {0x96, 0x97, 0x20, 0xCC, 0x3F, 0xD4, 0x0F, 0x85}};
inline constexpr IID IID_ITaskFolder = {
    0x8CFAC062, 0xA080, 0x4C15, {0x9A, 0x88, 0xAA, 0x7C, 0x2A, 0xF8, 0x0D, 0xFC}};
inline constexpr IID IID_IRegisteredTaskCollection = {
    0x86627EB4, 0x42A7, 0x41E4, {0xA4, 0xD9, 0xAC, 0x33, 0xA7, 0x2F, 0x2D, 0x52}};
inline constexpr IID IID_IRegisteredTask = {
    0x9C86F320, 0xDEE3, 0x4DD1, {0xB9, 0x72, 0xA3, 0x03, 0xF2, 0x6B, 0x06, 0x1E}};
inline constexpr IID IID_ITaskDefinition = {
    0xF5BC8FC5, 0x536D, 0x4F77, {0xB8, 0x52, 0xFB, 0xC1, 0x35, 0x6F, 0xDE, 0xB6}};
inline constexpr IID IID_IRegistrationInfo = {
    0x416D8B73, 0xCB41, 0x4EA1, {0x80, 0x5C, 0x9B, 0xE9, 0xA5, 0xAC, 0x4A, 0x74}};
inline constexpr IID IID_ITaskSettings = {
    0x8FD4711D, 0x2D02, 0x4C8C, {0x87, 0xE3, 0xEF, 0xF6, 0x99, 0xDE, 0x12, 0x7E}};
inline constexpr IID IID_ITriggerCollection = {
    0x85DF5081, 0x1B24, 0x4F32, {0x87, 0x8A, 0xD9, 0xD1, 0x4D, 0xF4, 0xCB, 0x77}};
inline constexpr IID IID_ITrigger = {
    0x09941815, 0xEA89, 0x4B5B, {0x89, 0xE0, 0x2A, 0x77, 0x38, 0x01, 0xFA, 0xC3}};
inline constexpr IID IID_IActionCollection = {
    0x02820E19, 0x7B98, 0x4ED2, {0xB2, 0xE8, 0xFD, 0xCC, 0xCE, 0xFF, 0x61, 0x9B}};
inline constexpr IID IID_IAction = {
    0xBAE54997, 0x48B1, 0x4CBE, {0x99, 0x65, 0xD6, 0xBE, 0x26, 0x3E, 0xBE, 0xA4}};
inline constexpr IID IID_IExecAction = {
    0x4C3D624D, 0xFD6B, 0x49A3, {0xB9, 0xB7, 0x09, 0xCB, 0x3C, 0xD3, 0xF0, 0x47}};

// Texts handed out as BSTR belong to the caller (SysFreeString); interfaces carry one
// reference for the caller. Collections are indexed from 1; an index outside 1..count
// answers E_INVALIDARG.

struct IAction : IUnknown {
    virtual HRESULT get_Type(TASK_ACTION_TYPE* pType) = 0;
};

// Answered by QueryInterface only on actions of type TASK_ACTION_EXEC.
struct IExecAction : IAction {
    virtual HRESULT get_Path(BSTR* pPath) = 0;
    virtual HRESULT get_Arguments(BSTR* pArgument) = 0;
    virtual HRESULT get_WorkingDirectory(BSTR* pWorkingDirectory) = 0;
};

struct IActionCollection : IUnknown {
    virtual HRESULT get_Count(LONG* pCount) = 0;
    virtual HRESULT get_Item(LONG index, IAction** ppAction) = 0;
};

struct ITrigger : IUnknown {
    virtual HRESULT get_Type(TASK_TRIGGER_TYPE2* pType) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL* pEnabled) = 0;
};

struct ITriggerCollection : IUnknown {
    virtual HRESULT get_Count(LONG* pCount) = 0;
    virtual HRESULT get_Item(LONG index, ITrigger** ppTrigger) = 0;
};

struct ITaskSettings : IUnknown {
    virtual HRESULT get_Hidden(VARIANT_BOOL* pHidden) = 0;
};

struct IRegistrationInfo : IUnknown {
    virtual HRESULT get_Description(BSTR* pDescription) = 0;
    virtual HRESULT get_Author(BSTR* pAuthor) = 0;
    virtual HRESULT get_Source(BSTR* pSource) = 0;
};

struct ITaskDefinition : IUnknown {
    virtual HRESULT get_RegistrationInfo(IRegistrationInfo** ppRegistrationInfo) = 0;
    virtual HRESULT get_Triggers(ITriggerCollection** ppTriggers) = 0;
    virtual HRESULT get_Settings(ITaskSettings** ppSettings) = 0;
    virtual HRESULT get_Actions(IActionCollection** ppActions) = 0;
};

struct IRegisteredTask : IUnknown {
    virtual HRESULT get_Name(BSTR* pName) = 0;
    virtual HRESULT get_Path(BSTR* pPath) = 0;
    virtual HRESULT get_State(TASK_STATE* pState) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL* pEnabled) = 0;
    // Local time; 0 when the task never ran (has no next run).
    virtual HRESULT get_LastRunTime(DATE* pLastRunTime) = 0;
    virtual HRESULT get_LastTaskResult(LONG* pLastTaskResult) = 0;
    virtual HRESULT get_NextRunTime(DATE* pNextRunTime) = 0;
    virtual HRESULT get_Definition(ITaskDefinition** ppDefinition) = 0;
};

struct IRegisteredTaskCollection : IUnknown {
    virtual HRESULT get_Count(LONG* pCount) = 0;
    // index: VT_I4 or VT_I2, from 1.
    virtual HRESULT get_Item(VARIANT index, IRegisteredTask** ppRegisteredTask) = 0;
};

struct ITaskFolder : IUnknown {
    virtual HRESULT get_Name(BSTR* pName) = 0;
    virtual HRESULT get_Path(BSTR* pPath) = 0;
    // flags: TASK_ENUM_HIDDEN includes hidden tasks.
    virtual HRESULT GetTasks(LONG flags, IRegisteredTaskCollection** ppTasks) = 0;
};

struct ITaskService : IUnknown {
    // Only the local machine and the caller's account: every argument empty (VT_EMPTY,
    // VT_NULL or an empty text), else HRESULT_FROM_WIN32(ERROR_BAD_NETPATH) for a server
    // and E_ACCESSDENIED for credentials.
    virtual HRESULT Connect(VARIANT serverName, VARIANT user, VARIANT domain, VARIANT password) = 0;
    // "\" is the root folder; a folder the service does not know answers
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); before Connect,
    // HRESULT_FROM_WIN32(ERROR_ONLY_IF_CONNECTED).
    virtual HRESULT GetFolder(BSTR path, ITaskFolder** ppFolder) = 0;
};

namespace TaskScheduler {

// The class factory of CLSID_TaskScheduler; REGDB_E_CLASSNOTREG when "taskschd.dll"
// cannot be loaded (marked absent in libraries.json).
HRESULT CreateService(REFIID riid, void** ppv);

// Creates the "Tasks" directories of the folders of tasks.json (once per change of it).
void SyncTaskFolders();

}  // namespace TaskScheduler

}  // namespace WinApi
