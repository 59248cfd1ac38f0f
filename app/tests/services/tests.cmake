# A services start with the real PC side runs the fake engine.
add_dependencies(${HALVIK_TARGET} fake_engine fake_nvidia_smi)
