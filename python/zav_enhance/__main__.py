"""`python3 -m zav_enhance IN OUT ...` runs the `zav-enhance` command."""

import sys

from zav_enhance.cli import main

sys.exit(main())
