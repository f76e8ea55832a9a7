reraduz_fuzzer(registry DEPS reraduz_registry)
