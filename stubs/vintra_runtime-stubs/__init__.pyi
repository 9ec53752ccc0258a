# The runtime module that importing orlask creates (it exists only after
# `import orlask`). Any value may be given to the switch: a true one adds the
# implementation line to the name in each traceback entry of orlask's
# functions, a false one (or none) leaves it out.
cline_in_traceback: object
