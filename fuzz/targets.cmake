reraduz_fuzzer(registry DEPS reraduz_registry)
reraduz_fuzzer(rewrite DEPS reraduz_proxy_rewrite nlohmann_json::nlohmann_json Boost::headers)
# The target's own file is the oracle, not what is fuzzed: no coverage for it, so that the
# fuzzer spends its time in the rewrite.
target_compile_options(fuzz_rewrite PRIVATE -fno-sanitize=fuzzer-no-link)
reraduz_fuzzer(whoami DEPS reraduz_whoami_document)
reraduz_fuzzer(manifest DEPS reraduz_updates_manifest)
