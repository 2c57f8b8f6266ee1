# `make demo`: set up, then tour the package against the stand-in engine.
# `make test`: set up, then run the whole test suite.
# `make engine`: set up, then serve the stand-in engine on 127.0.0.1:$(PORT).

.PHONY: demo test bench setup engine

# The stand-in engine's port: `make engine PORT=9000`.
PORT = 7745

setup:
	@tools/setup.sh >/dev/null

demo:
	@py="$$(tools/setup.sh | tail -n 1)" && "$$py" examples/tour.py

test:
	@py="$$(tools/setup.sh | tail -n 1)" && "$$py" -m pytest -q $(PYTEST_ARGS)

bench:
	@py="$$(tools/setup.sh | tail -n 1)" && for b in bench/bench_*.py; do "$$py" "$$b"; done

engine:
	@py="$$(tools/setup.sh | tail -n 1)" && exec "$$py" standin/engine.py --port $(PORT)
