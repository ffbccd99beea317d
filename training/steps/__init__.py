"""The steps of training/pipeline.py, one module each (the games' three steps share one, as
do the three that label by search).  Each step is a function of the round's work folder,
`steps.work.Work`; a module imports only the modules of the steps whose files it reads."""
