reraduz_fuzzer(registry DEPS reraduz_registry)
reraduz_fuzzer(whoami DEPS reraduz_whoami)
reraduz_fuzzer(manifest DEPS reraduz_updates)
