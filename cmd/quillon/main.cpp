// quillon: the HTTP-request job worker of the workflow engine.
#include <iostream>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/cli.h"
#include "lib/logger/logger.h"

namespace {
constexpr char VERSION[] = "v3.0.2";
}  // namespace

int main(int argc, char** argv) {
  using namespace quillon;
  logger::SetVersion(VERSION);
  Context ctx = logger::NewTagContext(Context(), "__main__");

  app::cli::App cli;
  cli.name = "quillon";
  cli.version = VERSION;
  cli.usage = "Zanthe流程Http客户端服务";
  cli.flags = {{"conf", {"c"}, "配置文件(.json,.yaml,.toml)", true, true}};
  cli.action = [&](const app::cli::Values& v) {
    return app::Run(ctx, {app::SetConfigFile(v.String("conf")), app::SetVersion(VERSION)});
  };

  Error err = cli.Run(std::vector<std::string>(argv, argv + argc), std::cout);
  if (err) {
    logger::WithContext(ctx).Error(err.message());
    return 1;
  }
  return 0;
}
