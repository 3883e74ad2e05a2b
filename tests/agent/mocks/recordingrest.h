#pragma once

// The REST operations over a transport that records each request and answers
// with a success reply (or fails, or answers as told).

#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework_app/qelwebservices/qelwebservices.h"
#include "framework_app/webservices/appwebservices.h"
#include "framework_app/webservices/srvexceptions.h"

namespace Testing {

// Whether every object in the JSON text has its keys in ascending order, as sent.
inline bool KeysSortedOnTheWire(const Poco::Dynamic::Var& value) {
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
        const auto object = value.extract<Poco::JSON::Object::Ptr>();
        std::vector<std::string> keys;
        object->getNames(keys);  // in the order of the text
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i > 0 && !(keys[i - 1] < keys[i])) return false;
            if (!KeysSortedOnTheWire(object->get(keys[i]))) return false;
        }
    } else if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
        for (const auto& child : *value.extract<Poco::JSON::Array::Ptr>()) {
            if (!KeysSortedOnTheWire(child)) return false;
        }
    }
    return true;
}

inline bool KeysSortedOnTheWire(const std::string& body) {
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
    return KeysSortedOnTheWire(parser.parse(body));
}

struct RecordedPost {
    std::string path;
    std::string body;
    Poco::JSON::Object::Ptr data;  // the body's "data"
};

class RecordingTransport : public App::WebServices::IAppWebServiceOpsInterface {
public:
    std::string SendRequest(const App::WebServices::ServerSettings&, const std::string& path,
                            const App::WebServices::RequestHeaders&, const std::string& body,
                            const std::string&) override {
        std::lock_guard lock(mutex);
        Poco::JSON::Parser parser;
        auto parsed = parser.parse(body).extract<Poco::JSON::Object::Ptr>();
        posts.push_back({path, body, parsed->getObject("data")});
        if (fail) throw App::WebServices::SrvApiException("connection refused", true);
        if (answer) return answer(path, body);
        return R"({"status": {"type": "success", "message": "OK"}, "data": {}})";
    }
    void DownloadFile(const std::string&, const std::string&, const std::string&) override {}

    std::mutex mutex;
    std::vector<RecordedPost> posts;
    bool fail = false;
    // When set, gives the whole reply text for a request (called under the lock; may throw).
    std::function<std::string(const std::string& path, const std::string& body)> answer;
};

class NoHeaders : public Qel::WebServices::IQelWebServicesOps {
public:
    void AddHeaders(App::WebServices::RequestHeaders&) override {}
};

struct RecordingRest {
    RecordingRest()
        : transport(std::make_shared<RecordingTransport>()),
          settings("127.0.0.1", 443),
          web(transport),
          rest(&settings, &web, &headers) {}

    std::vector<RecordedPost> Posts() {
        std::lock_guard lock(transport->mutex);
        return transport->posts;
    }

    std::shared_ptr<RecordingTransport> transport;
    App::WebServices::WebServiceSettings settings;
    App::WebServices::AppWebServices web;
    NoHeaders headers;
    Qel::WebServices::QelWebServices rest;
};

}  // namespace Testing
