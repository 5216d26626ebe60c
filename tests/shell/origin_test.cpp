// Which addresses are the embedded page: the one test of what may use the bridge and where a
// window may go. No display needed.
#include "shell/shell.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AppPage, OnlyTheShellsOwnSchemeAndHostCount) {
    struct Case {
        const char* uri;
        bool page;
    };
    for (const Case& c : {Case{"kestrix://app/index.html", true}, Case{"kestrix://app/index.html?view=locator", true},
                          Case{"kestrix://app/", true}, Case{"kestrix://app", false},
                          Case{"kestrix://app.evil.test/", false}, Case{"kestrix://appx/", false},
                          Case{"kestrix://app@evil.test/", false}, Case{"kestrix://evil.test/app/", false},
                          Case{"http://127.0.0.1/kestrix://app/", false}, Case{"blob:kestrix://app/1", false},
                          Case{"KESTRIX://APP/", false}, Case{"about:blank", false}, Case{"", false}}) {
        EXPECT_EQ(shell::is_app_page(c.uri), c.page) << c.uri;
    }
}

}  // namespace
