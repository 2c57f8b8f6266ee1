# `make demo`: set up, then tour the package against the stand-in engine.
# `make test`: set up, then run the whole test suite.

.PHONY: demo test bench setup

setup:
	@tools/setup.sh >/dev/null

demo:
	@py="$$(tools/setup.sh | tail -n 1)" && "$$py" examples/tour.py

test:
	@py="$$(tools/setup.sh | tail -n 1)" && "$$py" -m pytest -q $(PYTEST_ARGS)

bench:
	@py="$$(tools/setup.sh | tail -n 1)" && for b in bench/bench_*.py; do "$$py" "$$b"; done
