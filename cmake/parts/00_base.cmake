# Shared foundations: the aligned allocator and the front end's logger.
lorv_component(lorv_mem ENCODER SOURCES core/mem.cpp)
lorv_component(lorv_clilog SOURCES frontend/cli_log.cpp frontend/cli_number.cpp)
