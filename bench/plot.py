"""The figure of a run: cost per value against input size for each kernel, and
speed-up and parallel efficiency against thread count."""

from __future__ import annotations

from typing import IO, Any

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def plot(results: dict[str, Any], target: str | IO[bytes]) -> None:
    fig, axes = plt.subplots(2, 2, figsize=(13, 9.5))
    (ingest, match), (speedup, efficiency) = axes
    machine = results.get("machine", {})
    fig.suptitle(f"trel benchmarks: {machine.get('cpu_model', '?')}, "
                 f"{machine.get('cpu_count', '?')} cores (shared machine: compare against the "
                 f"same-run baselines)", fontsize=10)

    sweep = results.get("sweep", [])
    if sweep:
        sizes = [r["n"] for r in sweep]
        for key in [k for k in sweep[0] if k != "n"]:
            style = "--" if key.startswith("numpy") else "-"
            ingest.plot(sizes, [r[key]["median_s"] / r["n"] * 1e9 for r in sweep], style,
                        marker="o", label=key)
        ingest.set_xscale("log")
        ingest.set_yscale("log")
        ingest.set_xlabel("values in the column (normal float64)")
        ingest.set_ylabel("ns per value (median)")
        ingest.set_title("digest ingestion: cost per value")
        ingest.grid(True, which="both", alpha=0.3)
        ingest.legend(fontsize=8)

    matcher = results.get("matcher", [])
    if matcher:
        combos = sorted({(r["density"], r["stages"]) for r in matcher})
        for i, (density, stages) in enumerate(combos):
            recs = [r for r in matcher if r["density"] == density and r["stages"] == stages]
            sizes = [r["n"] for r in recs]
            colour = f"C{i}"
            match.plot(sizes, [r["match"]["median_s"] / r["n"] * 1e9 for r in recs], "-",
                       marker="o", color=colour, label=f"match {density} {stages} stages")
            match.plot(sizes, [r["numpy_pass"]["median_s"] / r["n"] * 1e9 for r in recs],
                       "--", marker=".", color=colour, alpha=0.6,
                       label=f"numpy pass {density} {stages} st.")
        match.set_xscale("log")
        match.set_yscale("log")
        match.set_xlabel("events in the table")
        match.set_ylabel("ns per event (median)")
        match.set_title("matcher: cost per event")
        match.grid(True, which="both", alpha=0.3)
        match.legend(fontsize=7, ncol=2, loc="center", framealpha=0.8)

    par = results.get("parallel")
    if par:
        threads = par["threads"]
        speedup.plot(threads, threads, ":", color="grey", label="ideal")
        efficiency.axhline(0.9, ls=":", color="grey", label="90% goal")
        control = par.get("machine_control")
        if control:
            eff = [control[str(t)]["efficiency"] for t in threads]
            efficiency.plot(threads, eff, "--", color="black", alpha=0.6,
                            label="machine control (busy processes)")
            speedup.plot(threads, [e * t for e, t in zip(eff, threads)], "--", color="black",
                         alpha=0.6, label="machine control (busy processes)")
        for key, values in par["speedup"].items():
            label = key.replace("_", " ")
            speedup.plot(threads, values, marker="o", label=label)
            efficiency.plot(threads, [s / t for s, t in zip(values, threads)], marker="o",
                            label=label)
        for ax, title, ylabel in ((speedup, "digest array: speed-up over 1 thread", "speed-up"),
                                  (efficiency, "digest array: parallel efficiency",
                                   "speed-up / threads")):
            ax.set_xscale("log", base=2)
            ax.set_xticks(threads)
            ax.set_xticklabels([str(t) for t in threads])
            ax.set_xlabel("OMP_NUM_THREADS")
            ax.set_ylabel(ylabel)
            ax.set_title(f"{title} ({par['columns']} columns × {par['length']:,})")
            ax.grid(True, alpha=0.3)
            ax.legend(fontsize=8)
        efficiency.set_ylim(0, 1.1)

    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(target, dpi=110, format="png")
    plt.close(fig)
