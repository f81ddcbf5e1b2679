"""``python -m tarvex``: the same command line as the ``tarvex`` script."""

import sys

from .cli import main

sys.exit(main())
