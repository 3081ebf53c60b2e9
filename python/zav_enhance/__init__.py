"""Whole-file speech enhancement and voice detection with zav_sdk, and the `zav-enhance` command.

Shipped beside the `zav_sdk` extension module in the same wheel; the extension itself never imports this
package (soundfile and tqdm are needed only here).
"""
