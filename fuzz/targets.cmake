reraduz_fuzzer(registry DEPS reraduz_registry)
reraduz_fuzzer(rewrite DEPS reraduz_proxy_rewrite nlohmann_json::nlohmann_json)
reraduz_fuzzer(whoami DEPS reraduz_whoami)
reraduz_fuzzer(manifest DEPS reraduz_updates)
