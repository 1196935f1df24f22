sv_bench(protocol_bench SOURCES protocol_bench.cpp DEPS protocol)
