# DLLs planted beside the installer: a copy of the installer runs from a folder of
# its own with a stand-in (testprogs/planted_dll.cpp) under each name a run asks for
# by name, and Wine told to prefer them. It runs with the statistics server, so
# that the pings, and the network libraries they bring, are part of every run.
# No XP or Vista variant: under Wine the hardening takes the same path on every
# version (Wine's kernel32 has SetDefaultDllDirectories whatever version it plays,
# and its delay-load ignores it, as XP would), and the preloading does not depend
# on the version.
tarvik_stats_test(test_dll_planting test_dll_planting.cpp)
add_dependencies(test_dll_planting TarvikBootstrap TarvikBootstrap_compressed planted_dll
                 fake_program)
set_tests_properties(test_dll_planting PROPERTIES TIMEOUT 600)
