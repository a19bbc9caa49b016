# Convenience targets; the scripts are the source of truth.
.PHONY: test demo asan tsan format tidy
test: ; scripts/test.sh
demo: ; scripts/demo.sh
asan: ; scripts/sanitize.sh address
tsan: ; scripts/sanitize.sh thread
format: ; clang-format -i $$(git ls-files '*.h' '*.cpp')
tidy: ; clang-tidy -p build $$(git ls-files 'src/*.cpp')
