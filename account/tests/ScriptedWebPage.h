// A web page host for tests: its pages load nothing. Each keeps what it was
// asked to load, and the test plays the user and the service (cookies,
// navigations, the Cancel or close button) through the page's client.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/HttpMessage.h"
#include "platform/WebPage.h"

namespace account_test {

class ScriptedPage : public platform::WebPageView {
public:
    void load(const platform::HttpRequest& request) override { loaded.push_back(request); }
    void stopLoading() override { ++stops; }
    void dismiss() override {
        dismissed = true;
        ++dismissals;
    }
    std::vector<platform::HttpRequest> loaded;
    int stops = 0;
    int dismissals = 0;
    bool dismissed = false;
};

class ScriptedHost : public platform::WebPageHost {
public:
    std::shared_ptr<platform::WebPageView> present(std::weak_ptr<platform::WebPageClient> client) override {
        std::lock_guard lock(mutex);
        auto page = std::make_shared<ScriptedPage>();
        pages.push_back({client, page});
        return page;
    }
    struct Shown {
        std::weak_ptr<platform::WebPageClient> client;
        std::shared_ptr<ScriptedPage> page;
    };
    std::size_t count() {
        std::lock_guard lock(mutex);
        return pages.size();
    }
    Shown last() {
        std::lock_guard lock(mutex);
        return pages.back();
    }
    std::mutex mutex;
    std::vector<Shown> pages;
};

}  // namespace account_test
