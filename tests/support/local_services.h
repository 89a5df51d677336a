#pragma once

#include "http_server.h"
#include "temp_env.h"

namespace tolvo::testing {

// A home and a settings folder of the test's own, with the usage service, the console and the
// GitHub API at loopback servers: nothing a test of a whole poll does can reach a real service
// or the user's files.
struct LocalServices {
  TempDir home;
  TempDir config;
  LoopbackHttpServer api;  // the usage probe and the console
  LoopbackHttpServer github;
  ScopedEnv home_env{"HOME", home.str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", config.str()};
  ScopedEnv api_env{"TOLVO_API_URL", api.url()};
  ScopedEnv console_env{"TOLVO_CONSOLE_URL", api.url()};
  ScopedEnv github_env{"TOLVO_GITHUB_API_URL", github.url()};
};

}  // namespace tolvo::testing
