#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/commands/fileinfo/filework.h"
#include "agent/policy/policyrecords/policyinfo.h"
#include "agent/process/pcpolicies/pcpolicies.h"
#include "agent/process/processinfo/processstaticinfo.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework_app/records/responsestatus.h"

namespace Qel::Policy {

struct ImageFacts;

// Why an alert does not describe the file of a process judged while its facts were still
// being read (a file system that answers, slowly).
constexpr const char* kImageReadPastBound =
    "The file was still being read when the process was due to be judged.";

// One installed rule: the rule and the policy that owns it, which the holder
// keeps alive. Holders are copied by value; every copy shares the policy.
class PCRuleHolder {
public:
    PCRuleHolder(const PCRule& rule, PolicyInfoPtr policy)
        : rule_(&rule), policy_(std::move(policy)) {}
    virtual ~PCRuleHolder() = default;
    PCRuleHolder(const PCRuleHolder&) = default;
    PCRuleHolder& operator=(const PCRuleHolder&) = default;

    const PCRule& Rule() const { return *rule_; }
    const PolicyInfoPtr& Policy() const { return policy_; }

private:
    const PCRule* rule_;
    PolicyInfoPtr policy_;
};

class PCAllowRuleHolder : public PCRuleHolder {
public:
    using PCRuleHolder::PCRuleHolder;
    const PCRuleAllowedOptions& Options() const {
        return static_cast<const PCRuleAllowedOptions&>(*Rule().options);
    }
};

class PCDisallowRuleHolder : public PCRuleHolder {
public:
    using PCRuleHolder::PCRuleHolder;
    const PCRuleDisallowedOptions& Options() const {
        return static_cast<const PCRuleDisallowedOptions&>(*Rule().options);
    }
};

// A settings policy with the policy that owns it; empty when none is installed.
struct PCInstalledSettings {
    const PCSettingsPolicy* settings = nullptr;
    PolicyInfoPtr policy;

    explicit operator bool() const { return settings != nullptr; }
};

// What a later trust answer needs to run the risk check again for one process.
struct ProcRuleEvalEntry {
    Framework::Crypto::Fingerprint fingerprint;  // type 9999 until one is computed
    PCInstalledSettings settings;
    bool allowed = false;
};

using ProcRuleEvalEntryPtr = std::shared_ptr<ProcRuleEvalEntry>;

enum ProcViolationTrigger : std::int32_t {
    kTriggerNotInAllowed = 0,
    kTriggerInDisallowed = 1,
    kTriggerHighRisk = 2,
    kTriggerMediumRisk = 3,
    kTriggerLowRisk = 4,
    kTriggerUnknownRisk = 5,
};

enum ProcControlAction : std::int32_t {
    kActionMonitored = 0,
    kActionKill = 1,
    kActionBlock = 2,
};

// The names the alert carries; "unknown" for a code without one.
std::string ProcViolationTriggerName(std::int32_t trigger);
std::string ProcControlActionName(std::int32_t action);

struct ProcViolation {
    std::string name;
    std::string severity;
    ProcViolationTrigger trigger = kTriggerNotInAllowed;
    ProcControlAction action = kActionMonitored;
    std::int64_t detectedAt = 0;  // Unix seconds
    std::vector<PCRuleHolder> rules;
    PCInstalledSettings settingsPolicy;
    // The image path when the violation was found, if the file there was then the process's
    // running image; the alert describes no other file (the process may be killed by then).
    std::optional<std::string> imagePath;
    // What the judgement read of that image: the alert describes the file from it and reads
    // only what it lacks.
    std::shared_ptr<const ImageFacts> imageFacts;
    // The image path when its file system did not answer in time whether the file there was
    // the running image, or the judgement came while it was still being read; the alert
    // tells that, with `lateReason`, instead of describing the file.
    std::optional<std::string> lateImagePath;
    std::string lateReason = QelApp::FileCache::kFileWorkLate;
    // The image path when the judgement read nothing of the file: the alert describes the
    // file there only if it is the program's image, by the file id read at its exec (the
    // process may be killed by then), else by asking the process.
    std::optional<std::string> uncheckedImagePath;
    // The image file as read at its exec, with `imagePath` or `uncheckedImagePath`: where the
    // alert reads the file.
    std::optional<Framework::HostProcess::ImageFileId> imageFile;
};

// One evaluation pass of one process.
struct ProcEvaluation {
    bool kill = false;
    std::vector<std::unique_ptr<ProcViolation>> violations;
    QelApp::Process::ProcessStaticInfoPtr process;
    // With a kill: what the process started before it was judged, at any depth, killed with it.
    std::vector<QelApp::Process::ProcessStaticInfoPtr> started;
};

struct ProcViolationRecord {
    QelApp::Process::ProcessStaticInfoPtr process;
    std::vector<std::unique_ptr<ProcViolation>> violations;
};

struct ProcViolationQueueEntry {
    bool kill = false;
    std::unique_ptr<ProcViolationRecord> record;
    App::Utils::ResponseStatus killStatus;
};

}  // namespace Qel::Policy
